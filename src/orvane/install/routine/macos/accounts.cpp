/*
 * Reads ids and member names out of directory service listings, and builds the argument lists that
 * create the account and set the clock. Both readers cut the text into lines, then into
 * whitespace-separated fields. account_cmds copies the ids out of the record when it is called, so
 * they must be settled before that.
 */
#include "orvane/install/routine/macos/accounts.hpp"

#include <set>
#include <sstream>

namespace orvane::install::routine::macos_os {

namespace {

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string field;
    while (in >> field) out.push_back(field);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    // Both '\n' and '\r' end a line, so "\r\n" yields an extra empty line, which both callers
    // skip; an unterminated last line is kept.
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace

int free_id(const std::string& listing, int fallback, int low, int high) {
    std::set<long long> used;
    for (const auto& line : lines_of(listing)) {
        auto f = fields_of(line);
        if (f.empty()) continue;
        const std::string& last = f.back();
        // A name or a negative id such as "-2" fails the digits test. Any number of up to 18
        // digits fits a long long, so stoll cannot overflow.
        if (last.empty() || last.size() > 18 || last.find_first_not_of("0123456789") != std::string::npos) continue;
        used.insert(std::stoll(last));
    }
    // With the defaults the search starts at 399; if 399 and 398 are used it returns 397. An empty
    // range goes straight to the fallback.
    for (int id = high - 1; id >= low; --id)
        if (!used.count(id)) return id;
    return fallback;
}

std::vector<Argv> account_cmds(const Options& o) {
    const std::string dscl(DSCL);
    const std::string g = "/Groups/" + std::string(GROUP);
    const std::string u = "/Users/" + std::string(SERVICE_USER);
    const std::string gid = std::to_string(o.gid), uid = std::to_string(o.uid);
    // Each record is created bare before its attributes are set.
    return {
        {dscl, ".", "-create", g},
        {dscl, ".", "-create", g, "PrimaryGroupID", gid},
        {dscl, ".", "-create", u},
        {dscl, ".", "-create", u, "UniqueID", uid},
        {dscl, ".", "-create", u, "PrimaryGroupID", gid},
        {dscl, ".", "-create", u, "UserShell", "/usr/bin/false"},
        {dscl, ".", "-create", u, "NFSHomeDirectory", "/var/empty"},
        {dscl, ".", "-create", u, "RealName", "Orvane service"},
        {dscl, ".", "-create", u, "IsHidden", "1"},
    };
}

std::vector<std::string> group_members(const std::string& dscl_output) {
    for (const auto& line : lines_of(dscl_output)) {
        if (!line.starts_with("GroupMembership:")) continue;
        auto f = fields_of(line);
        std::vector<std::string> out;
        // Field 0 is the label: "GroupMembership: _orvane alice bob" gives alice and bob.
        for (std::size_t i = 1; i < f.size(); ++i)
            if (f[i] != SERVICE_USER) out.push_back(f[i]);
        return out;
    }
    return {};
}

std::vector<Argv> time_cmds(const std::string& server) {
    const std::string tool(SYSTEMSETUP);
    return {{tool, "-setnetworktimeserver", server}, {tool, "-setusingnetworktime", "on"}};
}

}  // namespace orvane::install::routine::macos_os
