// What the simulated Caterina answers, compared with what a real Leonardo answers.

#include "boardfeed.h"
#include "caterinabootloader.h"

#include <QByteArray>
#include <QTest>

// Feeds AVR109 commands straight into a CaterinaBootloader object and compares the reply bytes,
// with no pty or avrdude involved. Commands are single letters, some followed by parameters, and
// have no end marker, so the board must know how many bytes belong to each. Rows of answers_data()
// are replayed by answers() on fresh boards. The remaining tests check what replies alone cannot
// show: page erasure, the protected boot section, the leave count and recovery from an unfinished
// block.
class TestCaterinaBootloader : public QObject
{
    Q_OBJECT

private slots:
    void answers_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("software id") << QByteArray("S") << QByteArray("CATERIN");
        QTest::newRow("software version") << QByteArray("V") << QByteArray("10");
        QTest::newRow("no hardware version") << QByteArray("v") << QByteArray("?");
        QTest::newRow("programmer type") << QByteArray("p") << QByteArray("S");
        QTest::newRow("auto increment") << QByteArray("a") << QByteArray("Y");
        // After the Y comes the size, high byte first: 0x0080 is 128.
        QTest::newRow("block size 128") << QByteArray("b") << bytes({'Y', 0x00, 0x80});
        QTest::newRow("device list") << QByteArray("t") << bytes({0x44, 0x00});
        // The 'a' after the device code is answered as a command of its own, so T consumed one
        // byte and no more.
        QTest::newRow("device select takes its code")
            << bytes({'T', 0x44, 'a'}) << QByteArray("\rY");
        QTest::newRow("enter, leave, exit") << QByteArray("PLE") << QByteArray("\r\r\r");
        QTest::newRow("signature, lowest byte first")
            << QByteArray("s") << bytes({0x87, 0x95, 0x1E});
        // One byte for each letter, in the order asked.
        QTest::newRow("lock and fuses") << QByteArray("rFNQ") << bytes({0xEF, 0xFF, 0xD8, 0xCB});
        QTest::newRow("escape is read in silence")
            << bytes({0x1B, 0x1B, 'S'}) << QByteArray("CATERIN");
        QTest::newRow("unknown command") << QByteArray("Z") << QByteArray("?");

        // Word address 0x0140 is byte 0x280; size big-endian.
        QTest::newRow("write then read a block")
            << (bytes({'A', 0x01, 0x40, 'B', 0x00, 0x80, 'F'}) + page(128, 0x5A) +
                bytes({'A', 0x01, 0x40, 'g', 0x00, 0x80, 'F'}))
            << (QByteArray("\r\r\r") + page(128, 0x5A));
        // Caterina erases the block's page first: a second block in the same page leaves
        // only itself there, at the address the first one ended on.
        QTest::newRow("each block erases its page")
            << (bytes({'A',  0x00, 0x00, 'B', 0x00, 0x04, 'F',  1,    2,   3,    4,    'B',
                       0x00, 0x02, 'F',  5,   6,    'A',  0x00, 0x00, 'g', 0x00, 0x06, 'F'}))
            << (QByteArray("\r\r\r\r") + bytes({0xFF, 0xFF, 0xFF, 0xFF, 5, 6}));
        // Flash is written in words: 1 and 2 make one, while 3 has no partner and is dropped, so
        // byte 2 reads back as 0xFF.
        QTest::newRow("odd last byte makes no word")
            << (bytes({'A', 0x00, 0x00, 'B', 0x00, 0x03, 'F', 1, 2, 3, 'A', 0x00, 0x00, 'g', 0x00,
                       0x04, 'F'}))
            << (QByteArray("\r\r\r") + bytes({1, 2, 0xFF, 0xFF}));
        // The address is sent again before each read, because a block moves it on, unlike in the
        // Optiboot exchange.
        QTest::newRow("eeprom is apart from flash")
            << (bytes({'A', 0x00, 0x10, 'B', 0x00, 0x02, 'E',  7,   8,    'A',  0x00, 0x10,
                       'g', 0x00, 0x02, 'E', 'A',  0x00, 0x10, 'g', 0x00, 0x02, 'F'}))
            << (QByteArray("\r\r\r") + bytes({7, 8}) + QByteArray("\r") + bytes({0xFF, 0xFF}));
        // The refused B still takes its one announced data byte: the final 0x00 draws no reply of
        // its own.
        QTest::newRow("unknown memory type")
            << bytes({'g', 0x00, 0x01, 'X', 'B', 0x00, 0x01, 'X', 0x00}) << QByteArray("??");
    }

    void answers()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, expected);
        // As blocks carry no end marker, the count of outstanding bytes has to survive any cut in
        // the input. A new board for each split keeps one round's writes out of the next.
        for (int split : {1, 3, int(sent.size())}) {
            CaterinaBootloader board;
            QCOMPARE(feed(board, sent, split), expected);
        }
    }

    // A block erases its page first; the chip erase and writes spare the boot section.
    void flashHoldsWritesAndPreload()
    {
        CaterinaBootloader board;
        QByteArray image(CaterinaBootloader::flashSize, char(0x00));
        board.loadFlash(std::vector<std::uint8_t>(image.begin(), image.end()));
        feed(board, bytes({'A', 0x00, 0x01, 'B', 0x00, 0x02, 'F', 0xAB, 0xCD}), 1);
        // The reference is taken once and read again after the later commands, so the checks below
        // see the flash as it is by then.
        const std::vector<std::uint8_t> &flash = board.flash();
        QCOMPARE(flash.size(), CaterinaBootloader::flashSize);
        // Word address 1 is byte 2: the bytes before it were erased with their page but not
        // written.
        QCOMPARE(flash[0], 0xFF);
        QCOMPARE(flash[2], 0xAB);
        QCOMPARE(flash[3], 0xCD);
        QCOMPARE(flash[127], 0xFF);
        // The next page is outside the erase and keeps the preloaded zero.
        QCOMPARE(flash[128], 0x00);

        // Word address 0x3800 is the boot section's first byte, 0x7000.
        QCOMPARE(feed(board, bytes({'A', 0x38, 0x00, 'B', 0x00, 0x02, 'F', 0x12, 0x34}), 1),
                 QByteArray("\r\r"));
        // The address and the block were both acknowledged with a carriage return, yet the
        // preloaded zero is still here: the reply does not tell the host that the write was
        // dropped.
        QCOMPARE(flash[CaterinaBootloader::bootStart], 0x00);
        QCOMPARE(feed(board, QByteArray("e"), 1), QByteArray("\r"));
        QCOMPARE(flash[128], 0xFF);
        // 0x6FFF, the last byte the chip erase may clear; its neighbour at 0x7000 keeps its zero.
        QCOMPARE(flash[CaterinaBootloader::bootStart - 1], 0xFF);
        QCOMPARE(flash[CaterinaBootloader::bootStart], 0x00);

        QCOMPARE(board.leaveCount(), 0);
        feed(board, QByteArray("L"), 1);
        QCOMPARE(board.leaveCount(), 0); // leaving programming mode is not leaving the bootloader
        feed(board, QByteArray("E"), 1);
        // Only E counts as leaving; the L before it left the count at zero.
        QCOMPARE(board.leaveCount(), 1);
    }

    void watchdogForgetsHalfCommand()
    {
        CaterinaBootloader board;
        // One of 128 announced bytes is in. B is acknowledged only when its block is complete, so
        // the reply is empty.
        QCOMPARE(feed(board, bytes({'B', 0x00, 0x80, 'F', 0x01}), 1), QByteArray());
        QVERIFY(board.midCommand());
        board.watchdogReset();
        QVERIFY(!board.midCommand());
        // Without the reset, S would be taken as the block's second data byte and go unanswered.
        QCOMPARE(feed(board, QByteArray("S"), 1), QByteArray("CATERIN"));
    }
};

QTEST_GUILESS_MAIN(TestCaterinaBootloader)
#include "tst_caterinabootloader.moc"
