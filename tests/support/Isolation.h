// Running tests against the real fixed paths and port, inside private
// namespaces so that the host's own files and port 8433 are never touched.
#ifndef TESSTEST_ISOLATION_H
#define TESSTEST_ISOLATION_H

#include <string>

namespace tesstest {

// Private mount and network namespaces for this process, mounts not
// propagated back to the host, and the loopback interface up. Needs root.
// Returns an error text, empty on success.
std::string enterPrivateNamespaces();

// Mounts an empty tmpfs over dir (created first when missing), with the
// given mount options. Both this and overlayDir bind the checkout and the
// build tree back in when dir holds them, so tests run from any checkout.
void mountTmpfs(const std::string& dir, const std::string& options = "mode=0755");
// Makes dir writable privately: an overlay whose changes stay in this namespace.
void overlayDir(const std::string& dir);
// Binds source over target (a file or a directory).
void bindMount(const std::string& source, const std::string& target);

}  // namespace tesstest

#endif
