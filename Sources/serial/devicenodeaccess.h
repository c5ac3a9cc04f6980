#pragma once

#include <QString>

// Whether this process may read and write a device node, asked of the kernel as the
// real user (access(2)), and the node's group as it is on the node. A value made by
// check(), which does two system calls and a group lookup; call it from any thread.
class DeviceNodeAccess
{
public:
    enum class Verdict {
        Allowed,
        Denied,  // the kernel said no: EACCES or EPERM
        Unknown, // the node is gone or cannot be asked about
    };

    static DeviceNodeAccess check(const QString &path);

    Verdict verdict() const { return m_verdict; }
    // The node's group by name, or its number where the group has no name.
    QString group() const { return m_group; }
    // Whether members of that group may read and write the node, so that joining it helps.
    bool groupMayReadWrite() const { return m_groupMayReadWrite; }

private:
    Verdict m_verdict = Verdict::Unknown;
    QString m_group;
    bool m_groupMayReadWrite = false;
};
