#pragma once

#include <QMetaType>

struct termios;

// The settings a port puts on its line, and their termios form: a plain value, copied
// freely, any thread. It knows nothing of descriptors: termios in, termios out.
class SerialLineSettings
{
    Q_GADGET
public:
    enum class Parity { None, Odd, Even };
    Q_ENUM(Parity)

    int baudRate() const { return m_baudRate; }
    void setBaudRate(int baud) { m_baudRate = baud; }
    Parity parity() const { return m_parity; }
    void setParity(Parity parity) { m_parity = parity; }
    int numberOfStopBits() const { return m_stopBits; }
    void setNumberOfStopBits(int bits) { m_stopBits = bits; }
    bool shouldEchoReceivedData() const { return m_echo; }
    void setShouldEchoReceivedData(bool echo) { m_echo = echo; }
    bool usesRTSCTSFlowControl() const { return m_rtsCts; }
    void setUsesRTSCTSFlowControl(bool on) { m_rtsCts = on; }
    bool usesDTRDSRFlowControl() const { return m_dtrDsr; }
    void setUsesDTRDSRFlowControl(bool on) { m_dtrDsr = on; }
    bool usesDCDOutputFlowControl() const { return m_dcd; }
    void setUsesDCDOutputFlowControl(bool on) { m_dcd = on; }

    // Why these settings cannot go on a line, as the errno value a port reports:
    // EINVAL for a rate that termios has no speed for; 0 when they can.
    int refusal() const;

    // The line found on the device with these settings on it: raw (no input or output
    // processing, non-canonical, no signal characters), 8 data bits, the receiver on,
    // modem status ignored, modem lines dropped at the last close, a read done once 1
    // byte is there with 0.2 s allowed between bytes. Parity, stop bits (2 above 1),
    // echo, RTS/CTS and the rate are the settings'; DTR/DSR and DCD output flow control
    // are kept but not applied (Linux termios has none). A refused rate leaves 19200.
    termios appliedTo(const termios &found) const;

    // Sets the line's input and output speed; false, with the line as it was, for a
    // rate that termios has no speed for.
    static bool setSpeed(termios &line, int baud);

    // Whether a line read back holds everything of the wanted one that these settings
    // decide: tcsetattr() succeeds when any one of the attributes took.
    static bool sameLine(const termios &wanted, const termios &actual);

    bool operator==(const SerialLineSettings &other) const = default;

private:
    int m_baudRate = 19200;
    Parity m_parity = Parity::None;
    int m_stopBits = 1;
    bool m_echo = false;
    bool m_rtsCts = false;
    bool m_dtrDsr = false;
    bool m_dcd = false;
};
