#pragma once

// The real Orca, as a process of its own on the test's display and session bus, with
// speech off: no speech server, so nothing is heard, but its debug log still has each
// "SPEECH OUTPUT" line it would have said. Orca buffers a debug file in blocks, a
// terminal by lines: so its log goes to a pty, drained whenever the event loop runs
// (a full pty would stall Orca) and kept in a file. spoken() is what it said since the
// last mark().

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

class OrcaProcess
{
public:
    // With DERERIV_KEEP_ORCA_LOG set, the log is kept and its path printed.
    OrcaProcess() { m_dir.setAutoRemove(qEnvironmentVariableIsEmpty("DERERIV_KEEP_ORCA_LOG")); }
    ~OrcaProcess()
    {
        m_orca.terminate();
        if (!m_orca.waitForFinished(5000))
            m_orca.kill();
        m_orca.waitForFinished(2000);
        delete m_notifier;
        for (int fd : {m_master, m_slave})
            if (fd >= 0)
                ::close(fd);
    }
    OrcaProcess(const OrcaProcess &) = delete;
    OrcaProcess &operator=(const OrcaProcess &) = delete;

    // Starts Orca and waits until it listens; false, with the reason in errorString().
    [[nodiscard]] bool start()
    {
        const QString prefs = m_dir.filePath(QStringLiteral("prefs"));
        QDir().mkpath(prefs);
        QFile settings(prefs + QStringLiteral("/user-settings.conf"));
        // Speech on, for the log, through a factory that does not exist: no voice.
        const QByteArray speech = R"("enableSpeech": true, "speechServerFactory": "none",
            "speechFactoryModules": [], "enableBraille": false, "enableSound": false,
            "enableEchoByWord": false, "enableKeyEcho": false, "enableTutorialMessages": false,
            "profile": ["Default", "default"], "activeProfile": ["Default", "default"],
            "startingProfile": ["Default", "default"])";
        if (!settings.open(QIODevice::WriteOnly) ||
            settings.write("{\"general\": {" + speech + "},\n \"keybindings\": {}, "
                           "\"pronunciations\": {},\n \"profiles\": {\"default\": {" +
                           speech + "}}}\n") < 0) {
            m_error = settings.errorString();
            return false;
        }
        settings.close();
        m_logPath = m_dir.filePath(QStringLiteral("orca.log"));
        if (!openLog())
            return false;
        if (!m_dir.autoRemove())
            qInfo("Orca's log: %s", qPrintable(m_logPath));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // umockdev's preload is for the app under test, not for Orca's Python.
        env.remove(QStringLiteral("LD_PRELOAD"));
        env.insert(QStringLiteral("HOME"), m_dir.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        m_orca.setProcessEnvironment(env);
        // Its reason to refuse to start ("Another screen reader process…") is on stdout.
        m_orca.setProcessChannelMode(QProcess::ForwardedChannels);
        // Orca 48 in a loaded suite has been seen to stop in its start-up and say nothing:
        // a second one is started in its place.
        for (int attempt = 1;; ++attempt) {
            m_orca.start(QStringLiteral("orca"),
                         {QStringLiteral("-u"), prefs,
                          QStringLiteral("--debug-file=") +
                              QString::fromLocal8Bit(::ptsname(m_master))});
            if (!m_orca.waitForStarted(10000)) {
                m_error = m_orca.errorString();
                return false;
            }
            // Its greeting comes once its listeners are registered.
            if (waitForSpoken(QStringLiteral("Screen reader on."), 40000))
                break;
            m_orca.kill();
            m_orca.waitForFinished(5000);
            if (attempt == 2) {
                m_error = QStringLiteral("Orca said nothing; its log: %1").arg(m_logPath);
                m_dir.setAutoRemove(false);
                return false;
            }
        }
        return true;
    }
    QString errorString() const { return m_error; }
    QString logPath() const { return m_logPath; }

    // Everything it said from the start.
    QStringList allSpoken()
    {
        read();
        return m_spoken;
    }
    // What it said since the last mark.
    QStringList spoken()
    {
        read();
        return m_spoken.mid(m_mark);
    }
    void mark()
    {
        read();
        m_mark = m_spoken.size();
    }
    // How often, since the mark, it said something that contains the text.
    int countSpoken(const QString &text)
    {
        int count = 0;
        for (const QString &said : spoken())
            count += said.contains(text) ? 1 : 0;
        return count;
    }
    // Waits, the event loop running, until it said that since the mark.
    [[nodiscard]] bool waitForSpoken(const QString &text, int timeoutMs = 60000)
    {
        return QTest::qWaitFor([&] { return countSpoken(text) > 0; }, timeoutMs);
    }

    // Waits until Orca has written nothing for a while: it has caught up with the events
    // before. Orca 48 writes a line every 2 s even when idle.
    [[nodiscard]] bool waitUntilQuiet(int quietMs = 1000, int timeoutMs = 60000)
    {
        return QTest::qWaitFor(
            [&] {
                read();
                return m_sinceWritten.elapsed() >= quietMs;
            },
            timeoutMs);
    }

private:
    bool openLog()
    {
        struct termios raw = {};
        ::cfmakeraw(&raw);
        if (::openpty(&m_master, &m_slave, nullptr, &raw, nullptr) != 0) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        for (int fd : {m_master, m_slave})
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_copy.setFileName(m_logPath);
        if (!m_copy.open(QIODevice::WriteOnly)) {
            m_error = m_copy.errorString();
            return false;
        }
        m_sinceWritten.start();
        m_notifier = new QSocketNotifier(m_master, QSocketNotifier::Read);
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { read(); });
        return true;
    }

    void read()
    {
        char buffer[65536];
        ssize_t got = 0;
        while ((got = ::read(m_master, buffer, sizeof buffer)) > 0) {
            m_sinceWritten.start();
            m_copy.write(buffer, got);
            m_pending.append(buffer, got);
        }
        m_copy.flush();
        // Only whole lines; the rest is read with the next.
        const qsizetype end = m_pending.lastIndexOf('\n') + 1;
        static const QRegularExpression said(
            QStringLiteral(R"(SPEECH OUTPUT: '(.*?)'(?=\s*(\{|voice=|$)))"));
        for (const QByteArray &line : m_pending.left(end).split('\n'))
            if (const auto match = said.match(QString::fromUtf8(line)); match.hasMatch())
                m_spoken << match.captured(1).trimmed();
        m_pending.remove(0, end);
    }

    QTemporaryDir m_dir;
    QProcess m_orca;
    QString m_logPath;
    QString m_error;
    QStringList m_spoken;
    qsizetype m_mark = 0;
    int m_master = -1;
    int m_slave = -1; // kept open, so that the pty stays while Orca reopens it
    QSocketNotifier *m_notifier = nullptr;
    QFile m_copy;
    QByteArray m_pending;
    QElapsedTimer m_sinceWritten;
};
