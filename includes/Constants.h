// Names and paths shared by every program of the package. Each translation
// unit that includes this header holds its own copy of the constants.
#ifndef TESSLIB_CONSTANTS_H
#define TESSLIB_CONSTANTS_H

#include <string>

static const std::string LISTENER_NAME = "tessgate";
static const std::string LISTENER_VERSION = "v1.2.1";
static const std::string WORKER_NAME = "tessworker";
static const std::string LISTENER_CFG_NAME = "webserver.cfg.ini";
static const std::string WEB_DIR_NAME = "web";
static const std::string CLIENT_RUN_DIR = std::string("/usr/local/tesskit") + "/run";
static const std::string LOG_DIR_NAME = "run_logs";
static const std::string REDIRECT_SUFFIX = " >/dev/null 2>&1";
static const std::string DOMAIN_BOOT_LIST = "/etc/libvirt/qemu/runnings";
static const std::string MAIN_SITE_DOMAIN = "main_site";
static const std::string MAIN_MEMBER_DOMAIN = "main_member";

#endif
