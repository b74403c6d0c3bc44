// Whether a syslog daemon listens, looked at once a second at most.
#pragma once

namespace ntorsa::log {

// Without a daemon glibc drops each message only after a socket, a connect and a close of its
// own; where messages come by the hundred (a poll in which 512 disks predict) that is most of
// their cost. A caller skips syslog(3) while this is false; a daemon that starts later is
// written to from the next second on.
bool SyslogListening();

}  // namespace ntorsa::log
