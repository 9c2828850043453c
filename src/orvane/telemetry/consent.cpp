#include "orvane/telemetry/consent.hpp"

#include <algorithm>

#include "orvane/text/text.hpp"

namespace orvane::telemetry {

int kind_version(std::string_view kind) {
    for (const auto& [k, v] : KIND_VERSION)
        if (k == kind) return v;
    return CONSENT_VERSION;
}

bool is_kind(std::string_view kind) {
    return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end();
}

bool is_by_value(std::string_view by) {
    return std::find(BY_VALUES.begin(), BY_VALUES.end(), by) != BY_VALUES.end();
}

namespace {

TextMap kind_texts(std::string_view prefix) {
    TextMap m;
    for (auto kind : KINDS) m.emplace(std::string(kind), t(std::string(prefix) + std::string(kind)));
    return m;
}

}  // namespace

#define ORVANE_CONSENT_TEXT(NAME, KEY)        \
    const std::string& NAME() {               \
        static const std::string text = t(KEY); \
        return text;                          \
    }

ORVANE_CONSENT_TEXT(HEADING, "installer.sharing.heading")
ORVANE_CONSENT_TEXT(LEAD, "installer.sharing.lead")
ORVANE_CONSENT_TEXT(LINK_TEXT, "installer.sharing.link_text")
ORVANE_CONSENT_TEXT(TURNED_OFF_NOTE, "installer.sharing.note_turned_off")
ORVANE_CONSENT_TEXT(PHOTO_OFF_NOTE, "installer.sharing.note_photo_off")
ORVANE_CONSENT_TEXT(DEV_BUILD_NOTE, "installer.sharing.note_dev_build")
ORVANE_CONSENT_TEXT(PAUSED_NOTE, "installer.sharing.note_paused")
ORVANE_CONSENT_TEXT(DELETE_NOTE, "installer.sharing.note_delete")
#undef ORVANE_CONSENT_TEXT

const TextMap& LABELS() {
    static const TextMap m = kind_texts("installer.sharing.label_");
    return m;
}

const TextMap& TEXT() {
    static const TextMap m = kind_texts("installer.sharing.text_");
    return m;
}

}  // namespace orvane::telemetry
