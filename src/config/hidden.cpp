// Which other connections a viewer of the online table does not get to see.
#include <string>

#include "config/access.hpp"
#include "online/fields.hpp"
#include "online/online.hpp"
#include "userdb/userrec.hpp"

namespace brivex {

namespace {

bool hidden_from_viewer(const onlinerec& slot) {
    if (has_access("-showhiddenusers", 1)) return false;
    // The slot lives in shared memory and its owner may rewrite it under us: take
    // bounded copies once and work on those.
    const std::string path(field_view(slot.current_path));
    const std::string name(field_view(slot.user_name));
    if (rights_check("hideinwho", path.c_str(), 1)) return true;
    return !name.empty() && load_userfile(name) == 0 && has_access_for(ug, "hideuser", 1);
}

} // namespace

void install_access_hooks() { online_hidden_from_viewer = hidden_from_viewer; }

} // namespace brivex
