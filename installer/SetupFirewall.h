// The listener's port in the guest's own firewall: the platform reaches a
// guest only through its network card, so a firewall that drops port 8433
// there leaves the guest unreachable however well the listener runs.
#ifndef TESSKIT_SETUP_FIREWALL_H
#define TESSKIT_SETUP_FIREWALL_H

#include <string>
#include <vector>

// firewalld (running, or enabled for the next boot) and ufw (active, or
// enabled for the next boot) are told to let 8433/tcp in, at once and for
// the boots to come; a port already let in is left as it is. Where neither
// is in use, nftables and iptables rules that would drop the port are
// named in a warning and left as they are. False when the port is not open,
// because a firewall command failed or such rules drop it: what to run by
// hand was printed.
bool open_firewall_port();

// What keeps the port's connections out, as found without changing
// anything, with what to run by hand.
struct PortBlocker {
    std::string where;
    std::string why;
    std::vector<std::string> by_hand;
};

// The firewalls in use and what in them drops the port, judged as the
// installer judges them: firewalld and ufw by their own answers; where
// neither is in use, the nftables and iptables rules. Changes nothing.
struct FirewallJudgement {
    std::vector<std::string> in_use;  // "firewalld", "ufw"
    std::vector<PortBlocker> blockers;
};
FirewallJudgement judge_firewall();

#endif
