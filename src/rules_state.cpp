// The module's process-wide state (see rules_state.hpp).
#include "rules_state.hpp"

namespace rules {

// Members not listed here, such as `freed_module_state`, start zeroed, and the designators must
// keep the struct's declaration order. `namespace_watch` starts at this object's own `unwatched`,
// so it is never null before a namespace is watched.
ProcessState state = {
    .constants = {},
    .function_type = {},
#if RULES_NAMESPACE_WATCH
    .namespace_watch = &state.unwatched,
    .unwatched = {0, -1, {}, {}},
    .own_watch = {0, -1, {}, {}},
    .globals = nullptr,
#endif
    .module = nullptr,
    .module_name = nullptr,
    .claimed = false,
    .last_offer = 0,
#if RULES_ATTRIBUTE_ERROR_DETAILS
    .attribute_error_keys = {},
#endif
    .builtins_key = nullptr,
#if RULES_FUNCTION_BUILTINS
    .captured_builtins = nullptr,
#endif
};

}  // namespace rules
