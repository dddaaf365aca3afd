// The class settings of the session and their reset to defaults.
#include "config/class_settings.h"

#include <cstdlib>

#include "base/memory.h"
#include "tls/tls_session.h"

ClassSettings curclass;

namespace {

void free_conversions(ConversionRule* rule) {
    while (rule != nullptr) {
        // The next link is read before the rule is freed; the rules come from new in
        // parse_conversion, so delete matches.
        ConversionRule* next = rule->next;
        std::free(rule->suffix);
        std::free(rule->types);
        std::free(rule->disable);
        std::free(rule->command);
        delete rule;
        rule = next;
    }
}

}  // namespace

const char* class_type_name(int type) {
    switch (type) {
        case GUEST:
            return "GUEST";
        case CHROOT:
            return "CHROOT";
        case REAL:
            return "REAL";
        default:
            return "<unknown>";
    }
}

void reset_class() {
    std::free(curclass.chroot);
    std::free(curclass.classname);
    std::free(curclass.display);
    std::free(curclass.homedir);
    std::free(curclass.limitfile);
    std::free(curclass.motd);
    std::free(curclass.notify);
    free_conversions(curclass.conversions);
    // Assigning a fresh record would put type back to REAL, so it is saved first and restored
    // after.
    ClassType type = curclass.type;
    curclass = ClassSettings{};
    curclass.type = type;
    // The default motd is malloc'd like a configured one, so the next reset can free it.
    curclass.motd = strdup_or_die("motd");
}

// A null TLS context means no certificate was loaded.
bool tls_offered() { return tls_session.context != nullptr && curclass.tls != TLS_OFF; }
