/*
 * Clears the firewall remains of a run that ended without tidying up. It takes the instance lock
 * first, so a live run's rules are left alone, and the lock then supplies the record of what the
 * earlier run made. What is present gets listed before and after the removal, and the result is
 * worked out from those two lists rather than from what the removal calls report.
 */
#include "linux/cleanup.h"

#include <algorithm>

#include "linux/conntrack.h"
#include "linux/instance_lock.h"
#include "linux/rules.h"

namespace mirlts::linuxhost {

namespace {

// Ours in the firewall now, tracking rule included.
std::vector<std::string> ours_present(const std::string& made) {
    std::vector<std::string> found = Rules::present(made);
    if (run_tool({"nft", "list", "table", "inet", TrackingRule::kTable}).status == 0)
        found.push_back(std::string("nft table inet ") + TrackingRule::kTable);
    // The tracking rule lives either in an nft table or in one iptables chain per family, so both
    // forms are probed.
    for (const char* tool : {"iptables", "ip6tables"})
        if (run_tool({tool, "-w", "-t", "filter", "-n", "-L", TrackingRule::kChain}).status == 0)
            found.push_back(std::string(tool) + " chain " + TrackingRule::kChain);
    return found;
}

}  // namespace

CleanupResult clean_up_dead_run(const std::string& lock_dir, uint16_t queue) {
    CleanupResult r;
    InstanceLock lock;
    // Must come before everything else: previous() is read from this lock, and a failure here
    // returns with the firewall unchanged.
    if (std::string why = lock.acquire(lock_dir, queue); !why.empty()) {
        r.error = "nothing removed: " + why;
        return r;
    }
    std::vector<std::string> before = ours_present(lock.previous());
    std::string why = Rules::remove_leftovers(lock.previous());
    TrackingRule::remove();
    std::vector<std::string> after = ours_present(lock.previous());
    // With A and B present before and only B after, removed gets A and the error reads "still
    // there: B".
    for (const auto& name : before)
        if (std::find(after.begin(), after.end(), name) == after.end()) r.removed.push_back(name);
    if (!after.empty()) {
        r.error = "still there:";
        for (const auto& name : after) r.error += " " + name + ";";
        r.error.pop_back();
        // A complaint from the removal is passed on only when something is left; if the second
        // listing is empty, the cleanup counts as a success.
        if (!why.empty()) r.error += " (" + why + ")";
        lock.release(true);
        return r;
    }
    lock.release();
    return r;
}

CleanupResult clean_up_dead_run(uint16_t queue) { return clean_up_dead_run(kDefaultLockDir, queue); }

}  // namespace mirlts::linuxhost
