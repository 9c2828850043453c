#include "orvane/install/windows_steps/texts.hpp"

#include "orvane/platform/quoting.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::windows_steps {

namespace {

using platform::WinPath;

std::string join(std::string_view base, std::string_view rel) { return (WinPath(base) / rel).str(); }

std::string element(std::string_view indent, std::string_view name, std::string_view text) {
    return std::string(indent) + "<" + std::string(name) + ">" + platform::xml_text(text) + "</" + std::string(name) +
           ">\n";
}

// A folder as a TOML string: literal when it can be, basic (backslashes doubled) when it holds a quote.
std::string toml_folder(std::string_view path) {
    return platform::toml_literal_or_basic(path, "the data folder path", "config.toml");
}

}  // namespace

std::string winsw_xml(const Options& o) {
    const std::string in = "  ";
    std::string out;
    out += std::string(WINSW_COMMENT) + "\n";
    out += "<service>\n";
    out += element(in, "id", SERVICE_ID);
    out += element(in, "name", "Orvane");
    out += element(in, "description", "Orvane capture and web server (supervisor)");
    out += element(in, "executable", o.runtime_exe());
    out += element(in, "arguments", WINSW_ARGUMENTS);
    out += element(in, "workingdirectory", o.app_dir());
    out += element(in, "startmode", "Automatic");
    out += element(in, "stoptimeout", "60 sec");
    out += in + "<onfailure action=\"restart\" delay=\"5 sec\"/>\n";
    out += in + "<onfailure action=\"restart\" delay=\"10 sec\"/>\n";
    out += in + "<onfailure action=\"restart\" delay=\"60 sec\"/>\n";
    out += element(in, "resetfailure", "1 hour");
    out += element(in, "logpath", join(o.data_dir, "logs"));
    out += in + "<log mode=\"roll-by-size\">\n";
    out += element("    ", "sizeThreshold", "5120");
    out += element("    ", "keepFiles", "4");
    out += in + "</log>\n";
    out += "</service>\n";
    return out;
}

std::optional<std::string> winsw_xml_refusal(const Options& o) {
    for (const std::optional<std::string>& folder :
         {std::optional<std::string>(o.program_dir), std::optional<std::string>(o.data_dir), o.dev_source}) {
        if (folder && !platform::xml_text_ok(*folder))
            return text::t("installer.windows.folder_not_xml", {{"path", *folder}});
    }
    return std::nullopt;
}

std::string operators_ace(std::string_view sid) {
    return "(A;;" + std::string(OPERATORS_SERVICE_RIGHTS) + ";;;" + std::string(sid) + ")";
}

std::string add_ace(std::string_view sddl, std::string_view ace) {
    if (sddl.find(ace) != std::string_view::npos) return std::string(sddl);
    const std::size_t sacl = sddl.find("S:");
    if (sacl == std::string_view::npos) return std::string(sddl) + std::string(ace);
    return std::string(sddl.substr(0, sacl)) + std::string(ace) + std::string(sddl.substr(sacl));
}

std::string web_bundle_line(std::string_view data_dir) {
    return "web_bundle_dir = " + toml_folder(join(data_dir, "web_dist"));
}

std::string config_text(const Options& o) {
    std::string out;
    out += "# Written by install-windows. Every key is documented in config/example.toml.\n";
    out += "[server]\n";
    out += std::string("host = ") + (o.lan ? "\"0.0.0.0\"" : "\"127.0.0.1\"") + "\n";
    out += "port = " + std::to_string(o.port) + "\n";
    out += "\n";
    out += "[paths]\n";
    out += "# Built by the elevated installer and read by the service: fixed, not probed per account.\n";
    out += web_bundle_line(o.data_dir) + "\n";
    out += "plugins_dir = " + toml_folder(join(o.data_dir, "plugins")) + "\n";
    return out;
}

std::string strip_web_bundle_dir(std::string_view text, std::string_view data_dir) {
    const std::string line = web_bundle_line(data_dir);
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view piece = text.substr(start, next - start);
        if (text_forms::strip(piece) != line) out.append(piece);
        start = next;
    }
    return out;
}

}  // namespace orvane::install::windows_steps
