// The stages of an installation, in the order the installer runs them.
// Each prints its own messages. What can refuse the installation is asked
// first, before anything of the guest changes.
#ifndef TESSKIT_SETUP_STAGES_H
#define TESSKIT_SETUP_STAGES_H

#include <sys/types.h>

#include <string>
#include <vector>

// What the network stage does to this guest.
enum class NetworkAction {
    Refuse,   // no way to tell how the guest's network is configured
    Leave,    // another manager or the kernel's predictable names: nothing is touched
    Rewrite,  // eth0 by DHCP in the ifupdown and network-scripts files
};

// Tells what manages the guest's first interface and what the stage will
// do about it; changes nothing.
NetworkAction check_network_interface();

// Carries out what check_network_interface decided.
void configure_network_interface(NetworkAction action);

// False (and why, printed) when the package beside the installer cannot
// replace the installation; changes nothing.
bool package_usable(const std::string& source);

// False when the package could not be put in place; the installation that
// was there before then stays whole and its listener, never stopped, serves
// on. True once the new tree is in place, synced, its old listener still
// running.
bool copy_package(const std::string& source);

// False when root's table could not be read or written: the jobs are missing.
bool add_cron_jobs();

// False when the guest has no way to start the listener at boot, or its
// start-up file could not be edited safely.
bool add_boot_entries();

// The listener of the installation that runs now is stopped, its unit too,
// so that the new one can take its port. Only root's processes running the
// installation's own tessgate (from any tree it had) are touched: another
// user's copy of the program is left alone. False when one of them could
// not be stopped.
bool stop_installed_listener();

// Root's listeners of the installation that run now, and their stop alone:
// an upgrade stops the old ones once the new one listens beside them.
std::vector<pid_t> installed_listeners();
bool stop_listeners_of(const std::vector<pid_t>& listeners);

// Whether systemd runs the listener through its units, and whether the
// socket unit holds the port (across the service's restarts).
bool listener_unit_installed();
bool port_unit_active();

// Whether port 8433 is held, and only by this installation's root listener.
bool port_is_ours();

// Removes the trees that the installation no longer uses; only once their
// listener is stopped, whose workers start from there.
void remove_old_trees();

// Whether the guest's init system is systemd, running or to be started at
// the next boot.
bool has_systemd();
bool systemd_is_running();

#endif
