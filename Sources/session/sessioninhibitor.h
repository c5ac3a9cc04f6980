#pragma once

#include <QObject>
#include <QStringList>

// Something the desktop holds off (suspend, logout) while at least one board is being
// written: asked for when the first upload starts, let go when the last has ended. The
// request goes out at once and its answer is not waited for, so neither the window nor
// the upload waits on the service; what is held is held from the answer on. Main thread
// only; the subclass speaks to its service.
class SessionInhibitor : public QObject
{
    Q_OBJECT
public:
    enum class State {
        Idle,        // nothing written, nothing held
        Asking,      // the request is out, its answer not yet in
        Held,        // the service holds it off until we let go
        Unavailable, // refused or not there: said once, the uploads go on without it
    };
    Q_ENUM(State)

    // What is held goes with the subclass (a closed descriptor, a vanished sender).
    ~SessionInhibitor() override;

    // The ports being written now, by name. The first list that is not empty asks; an
    // empty one lets go (at once, or when an answer still to come arrives). The reason
    // given to the service names the ports of the list that asked.
    void setWriting(const QStringList &ports);
    State state() const { return m_state; }

    // "Writing firmware to ttyACM0, ttyUSB1", the ports' names made visible as text.
    static QString reason(const QStringList &ports);

signals:
    void held();
    void released();
    // Already in the system log.
    void wasUnavailable(const QString &why);

protected:
    explicit SessionInhibitor(QObject *parent = nullptr);

    // Sends the request; its answer comes to granted() or refused().
    virtual void ask(const QString &reason) = 0;
    // Ends what granted() holds; called once for each grant.
    virtual void letGo() = 0;

    void granted();
    void refused(const QString &why);

private:
    void moveTo(State state);

    State m_state = State::Idle;
    bool m_wanted = false; // the last list was not empty
};
