// What an installation made in a test's private namespaces needs there and
// leaves running there.
#ifndef TESSTEST_INSTALLEDPACKAGE_H
#define TESSTEST_INSTALLEDPACKAGE_H

#include <string>
#include <vector>

namespace tesstest {

const std::string INSTALLED = "/usr/local/tesskit";
// The staged package and its installer, where a guest's installer tests find them.
const std::string STAGE = "/etc/tesskit-test-stage";

// A guest for the installer in this test's namespaces: a private /etc with
// the staged package in it at STAGE, and empty /tmp (sticky, as any
// guest's), /usr/local and /run.
void isolateGuestForInstaller();

// Root's crontab spool as Debian makes it, on a tmpfs of the test's own.
void prepareCronSpool();

// What the link at path leads to, or "" for no link.
std::string linkTarget(const std::string& path);
// A process's command line, its arguments parted by spaces.
std::string commandLine(const std::string& proc);
// The /proc directories of the processes in this test's network namespace:
// other tests run beside it, in namespaces of their own.
std::vector<std::string> ownNetworkProcesses();

// The installation's initialisation task leaves the listener running in this
// test's namespaces, and on a guest without systemd the listener's keeper (a
// script, run by the shell): stops everything the installed package started
// here, until a look finds nothing left: a keeper left alive, or one it
// was starting, would start the listener again between the kills.
void stopInstalledPrograms();

}  // namespace tesstest

#endif
