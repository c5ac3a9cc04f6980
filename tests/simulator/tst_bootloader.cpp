// What the simulated optiboot answers, compared with what a real Uno answers.

#include "boardfeed.h"
#include "bootloader.h"

#include <QByteArray>
#include <QList>
#include <QTest>

// Feeds STK500 byte sequences straight into a Bootloader object, with neither a pty nor avrdude
// between, and compares the reply bytes. Most cases are rows of answers_data(), which answers()
// replays on fresh boards. The other two tests look behind the replies, at the flash contents, the
// leave count and the half-received command. In these exchanges a command ends with 0x20, and a
// good reply is framed by 0x14 and 0x10 with its data between.
class TestBootloader : public QObject
{
    Q_OBJECT

private slots:
    void answers_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("sync") << bytes({0x30, 0x20}) << bytes({0x14, 0x10});
        QTest::newRow("hardware version") << bytes({0x41, 0x80, 0x20}) << bytes({0x14, 0x03, 0x10});
        QTest::newRow("firmware major") << bytes({0x41, 0x81, 0x20}) << bytes({0x14, 0x04, 0x10});
        QTest::newRow("firmware minor") << bytes({0x41, 0x82, 0x20}) << bytes({0x14, 0x04, 0x10});
        QTest::newRow("vtarget") << bytes({0x41, 0x84, 0x20}) << bytes({0x14, 0x03, 0x10});
        QTest::newRow("signature") << bytes({0x75, 0x20}) << bytes({0x14, 0x1E, 0x95, 0x0F, 0x10});
        // The command takes exactly 20 parameter bytes; their value does not show in the reply.
        QTest::newRow("set device")
            << (bytes({0x42}) + QByteArray(20, char(0x86)) + bytes({0x20})) << bytes({0x14, 0x10});
        // The five bytes include the count itself: 0x05, 0x04, 0xD7, 0xC2, 0x00.
        QTest::newRow("set device ext, avrdude's five")
            << bytes({0x45, 0x05, 0x04, 0xD7, 0xC2, 0x00, 0x20}) << bytes({0x14, 0x10});
        QTest::newRow("enter and leave programming")
            << bytes({0x50, 0x20, 0x51, 0x20}) << bytes({0x14, 0x10, 0x14, 0x10});
        // Four bytes of instruction go in and one byte of result comes back.
        QTest::newRow("universal reads zero")
            << bytes({0x56, 0x50, 0x00, 0x00, 0x00, 0x20}) << bytes({0x14, 0x00, 0x10});
        QTest::newRow("set parameter") << bytes({0x40, 0x84, 0x32, 0x20}) << bytes({0x14, 0x10});

        // Word address 0x0140 is byte 0x280; length big-endian.
        QTest::newRow("write then read a page")
            << (bytes({0x55, 0x40, 0x01, 0x20, 0x64, 0x00, 0x80, 'F'}) + page(128, 0x5A) +
                bytes({0x20, 0x55, 0x40, 0x01, 0x20, 0x74, 0x00, 0x80, 'F', 0x20}))
            << (bytes({0x14, 0x10, 0x14, 0x10, 0x14, 0x10, 0x14}) + page(128, 0x5A) +
                bytes({0x10}));
        // The address is sent low byte first: 0x0180 is byte 0x300, exactly 128 bytes after the
        // page written at 0x280.
        QTest::newRow("neighbouring page is still erased")
            << (bytes({0x55, 0x40, 0x01, 0x20, 0x64, 0x00, 0x80, 'F'}) + page(128, 0x5A) +
                bytes({0x20, 0x55, 0x80, 0x01, 0x20, 0x74, 0x00, 0x04, 'F', 0x20}))
            << (bytes({0x14, 0x10, 0x14, 0x10, 0x14, 0x10, 0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}));
        // Length 0x0100 would be zero if its high byte were lost. The read at word address 0x0040,
        // byte 0x80, shows that the second 128 bytes arrived as well.
        QTest::newRow("page of 256 bytes, length high byte")
            << (bytes({0x55, 0x00, 0x00, 0x20, 0x64, 0x01, 0x00, 'F'}) + page(256, 0x11) +
                bytes({0x20, 0x55, 0x40, 0x00, 0x20, 0x74, 0x00, 0x02, 'F', 0x20}))
            << (bytes({0x14, 0x10, 0x14, 0x10, 0x14, 0x10, 0x14, 0x11, 0x11, 0x10}));
        // The address is set once. The read finds the two bytes just written, so the write did not
        // move the address on.
        QTest::newRow("eeprom is apart from flash")
            << (bytes({0x55, 0x10, 0x00, 0x20, 0x64, 0x00, 0x02, 'E',  0x01, 0x02, 0x20,
                       0x74, 0x00, 0x02, 'E',  0x20, 0x74, 0x00, 0x02, 'F',  0x20}))
            << bytes({0x14, 0x10, 0x14, 0x10, 0x14, 0x01, 0x02, 0x10, 0x14, 0xFF, 0xFF, 0x10});
        // 0x11 takes the place of the closing 0x10.
        QTest::newRow("unknown memory type fails")
            << bytes({0x74, 0x00, 0x01, 'X', 0x20}) << bytes({0x14, 0x11});

        // Out of step: no EOP where one belongs. The board says so and reads that byte
        // as the next command, so avrdude's repeated syncs get through.
        QTest::newRow("missing end of command, then sync")
            << bytes({0x30, 0x30, 0x20}) << bytes({0x15, 0x14, 0x10});
        // The leading 0x20 is read as a command, and the 0x30 where its end belongs draws 0x15.
        // That 0x30 then starts a command which the next 0x20 completes, so the board is back in
        // step after one error.
        QTest::newRow("one byte out of step with repeated syncs")
            << bytes({0x20, 0x30, 0x20, 0x30, 0x20}) << bytes({0x15, 0x14, 0x10, 0x14, 0x10});
        // 0x00 is read as a command, 0xFE is not its end (0x15) and becomes the next command, 0x30
        // is not its end either (0x15), and then the sync succeeds.
        QTest::newRow("noise before sync")
            << bytes({0x00, 0xFE, 0x30, 0x20}) << bytes({0x15, 0x15, 0x14, 0x10});
    }

    void answers()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, expected);
        // The reply must not depend on how the input is cut up: single bytes, threes that end
        // inside commands, and everything at once. Each split gets a new board, so nothing written
        // in one round is seen in the next.
        for (int split : {1, 3, int(sent.size())}) {
            Bootloader board;
            QCOMPARE(feed(board, sent, split), expected);
        }
    }

    void flashHoldsWritesAndPreload()
    {
        Bootloader board;
        QByteArray image(Bootloader::flashSize, char(0x00));
        // A marker at the far end shows that the preload reached the last byte and that the later
        // write left it alone.
        image[Bootloader::flashSize - 1] = char(0x77);
        board.loadFlash(std::vector<std::uint8_t>(image.begin(), image.end()));
        // A page write erases its page first: the preloaded zeros of that page go.
        feed(board, bytes({0x55, 0x01, 0x00, 0x20, 0x64, 0x00, 0x02, 'F', 0xAB, 0xCD, 0x20}), 1);
        const std::vector<std::uint8_t> &flash = board.flash();
        QCOMPARE(flash.size(), Bootloader::flashSize);
        // The write begins at word address 1, byte 2, so bytes 0 and 1 were erased without being
        // written.
        QCOMPARE(flash[0], 0xFF);
        QCOMPARE(flash[1], 0xFF);
        QCOMPARE(flash[2], 0xAB);
        QCOMPARE(flash[3], 0xCD);
        QCOMPARE(flash[4], 0xFF);
        QCOMPARE(flash[127], 0xFF);
        // First byte of the next page: still the preloaded zero, since the erase covers bytes 0 to
        // 127 only.
        QCOMPARE(flash[128], 0x00);
        QCOMPARE(flash[Bootloader::flashSize - 1], 0x77);
        QCOMPARE(board.leaveCount(), 0);
        feed(board, bytes({0x51, 0x20}), 1);
        QCOMPARE(board.leaveCount(), 1);
    }

    void watchdogForgetsHalfCommand()
    {
        Bootloader board;
        // One of 128 announced bytes has arrived, so the board has nothing to answer yet.
        QCOMPARE(feed(board, bytes({0x64, 0x00, 0x80, 'F', 0x01}), 1), QByteArray());
        QVERIFY(board.midCommand());
        board.watchdogReset();
        QVERIFY(!board.midCommand());
        // Without the reset these two bytes would be swallowed as page data and get no reply.
        QCOMPARE(feed(board, bytes({0x30, 0x20}), 1), bytes({0x14, 0x10}));
    }
};

QTEST_GUILESS_MAIN(TestBootloader)
#include "tst_bootloader.moc"
