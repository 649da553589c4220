// The module's process-wide state (see rules_state.hpp).
#include "rules_state.hpp"

namespace rules {

ProcessState state = {
    .constants = {},
    .function_type = {},
#if PY_VERSION_HEX >= 0x030E0000
    .namespace_watch = &state.unwatched,
    .unwatched = {0, -1, {}, {}},
    .own_watch = {0, -1, {}, {}},
    .globals = nullptr,
#endif
    .module = nullptr,
    .claimed = false,
    .last_offer = 0,
#if PY_VERSION_HEX >= 0x030A0000
    .attribute_error_keys = {},
#endif
    .builtins_key = nullptr,
#if PY_VERSION_HEX >= 0x030A0000
    .captured_builtins = nullptr,
#endif
};

}  // namespace rules
