// Control of libvirt domains on the host through virsh, the host's start
// command tessstart and the boot-entry list of domains to run at boot.
#ifndef TESSLIB_DOMAINCONTROL_H
#define TESSLIB_DOMAINCONTROL_H

#include <string>

namespace tesslib {
namespace mgt {

// The last command line built by an operation below, shared by all of them.
// Every operation refuses a name or path holding a NUL byte: it returns false,
// runs nothing and leaves cmd as it was.
extern std::string cmd;

namespace cfg {

bool undefineCfg(std::string const& name);
bool defineCfg(std::string const& xmlPath);
// Undefines the domain (whatever that gives), then defines it from the file.
bool redefineCfg(std::string const& name, std::string const& xmlPath);

// Boot-entry list edits. A name holding a newline cannot be one line of the
// list and is refused (false, nothing run).
bool delDomainBootEntry(std::string const& name);
// Moves (or adds) the name to the end of the list; creates the list if needed.
bool addDomainBootEntry(std::string const& name);
bool readdDomainBootEntry(std::string const& name);

}  // namespace cfg

namespace status {

// Starts the domain; on success its name becomes the list's last line.
bool startDomain(std::string const& name);
// Removes the name from the list, powers the domain off, waits 1 second.
bool stopDomain(std::string const& name);
// Stop (result ignored), 2 seconds more, then start; gives the start's result.
bool restartDomain(std::string const& name);

}  // namespace status
}  // namespace mgt
}  // namespace tesslib

#endif
