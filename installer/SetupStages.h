// The stages of an installation, in the order the installer runs them.
// Each prints its own messages.
#ifndef TESSKIT_SETUP_STAGES_H
#define TESSKIT_SETUP_STAGES_H

#include <string>

// False when no supported network configuration file exists (and the guest
// uses the kernel's own interface names).
bool configure_network_interface();

// False when the package is missing or could not be put in place; the
// installation that was there before then stays whole.
bool copy_package();

// False when root's table could not be read or written: the jobs are missing.
bool add_cron_jobs();

// False when the guest has no way to start the listener at boot, or its
// start-up file could not be edited safely.
bool add_boot_entries();

// The listener of the installation that runs now is stopped, so that the
// new one can take its port. Only processes running the installation's own
// tessgate are touched.
void stop_installed_listener();

// Whether the guest's init system is systemd, running or to be started at
// the next boot.
bool has_systemd();
bool systemd_is_running();

#endif
