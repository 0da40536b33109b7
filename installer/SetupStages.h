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

// /usr/local/sbin/tesscheck, a link to the installation's check, unless
// the owner has a file of that name.
void link_check_command();
// What is wrong with a list of the platform's addresses, or "".
std::string allow_from_misfit(const std::string& list);
// Sets AllowFrom in the installation's settings file to the list; false
// (and why, printed) when it could not.
bool set_allow_from(const std::string& list);

// False when root's table could not be read or written: the jobs are missing.
bool add_cron_jobs();
// Takes out of root's table exactly the lines add_cron_jobs writes, as a
// distribution package's removal does; every other line stays as it was.
// False when the table could not be read or written (the jobs to take out
// by hand are printed).
bool remove_cron_jobs();

// False when the guest has no way to start the listener at boot, or its
// start-up file could not be edited safely.
bool add_boot_entries();

// Takes the boot entries out of rc.local, as a distribution package's
// removal does (its units are the package scripts' own). False
// when they stay: the file was left as it was, with why and the lines to
// take out by hand printed.
bool remove_boot_entries();

// The archive's removal (tesskit_setup --remove), after the boot entries and
// the jobs: the keepers of the installation (its tessguard in this mount
// namespace, by pid) stopped, the units stopped and their files and links
// removed, then the installation's link, every tree beside it and the
// check's link. False and why, printed, where something stays.
std::vector<pid_t> keeper_pids();
void stop_keepers();
bool remove_units();
bool remove_installation();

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

// What the stages know, asked without a change or a message: the operator's
// check judges the guest as the installer left it.

// A link that a layout places in the tree on purpose, leading out of it:
// its path below the tree and its target.
struct PlacedLink {
    std::string path;
    std::string target;
};
// Why root could not trust the tree (not root's alone, a link leading out
// of it but for the placed ones, whose targets must be root's alone too, a
// call that failed), or "" when it can.
std::string tree_refusal(const std::string& tree, const std::vector<PlacedLink>& placed = {});
// What an interrupted upgrade left beside or inside the installation, which
// the next installer puts right.
std::vector<std::string> interrupted_upgrade_leftovers();
// The jobs root's crontab holds, and that table (false and why when it
// cannot be read).
std::vector<std::string> installed_cron_jobs();
bool root_crontab(std::string& table, std::string& why);
// The boot entries of rc.local, of their form beside the units or without.
std::vector<std::string> boot_file_entries(bool units);
// Why the rc.local script would not run at boot, or ""; error says when
// that could not be told.
std::string boot_file_flaw(const std::string& script, std::string& error);
// The units, and the link that enables one.
std::vector<std::string> boot_units();
std::string boot_unit_link(const std::string& unit);
// The manager that the network stage leaves the guest's network to, or "".
std::string network_manager_left_alone();

#endif
