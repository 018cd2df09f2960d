/*
 * Takes a command call from a page, checks it and runs it, giving the result or an error text to
 * the caller's answer callback. `call` first refuses by window, page address and name, then hands
 * the rest to the worker pool. There `run_command` checks the arguments against the command's row
 * in the table, and `dispatch` reads them again and calls the function that does the work.
 * `dispatch` unwraps values without testing them, so it must only see a payload that passed those
 * checks. A command is passed along as its position in `names`, which ties that list and the table
 * together.
 */
#include "commands.h"

#include <utility>

#include "platform/worker_pool.h"
#include "settings.h"
#include "uploads.h"

namespace qs::commands {

namespace {

using json::Json;

// How a JSON value that was not accepted is named in a complaint.
std::string describe(const Json& value) {
    // Scalars are quoted with their value, while arrays and objects are named by kind only, so a
    // complaint doesn't repeat a whole payload.
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + json::dump(value) + "`";
        case Json::value_t::number_float: return "floating point `" + json::dump(value) + "`";
        case Json::value_t::string: return "string " + json::dump(value);
        case Json::value_t::array: return "sequence";
        default: return "map";
    }
}

// A boolean true where text is expected reads: invalid type: boolean `true`, expected a string.
std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// Each kind needs its own case in `check_arg`; one without a case would leave the switch and be
// accepted unchecked.
enum class Arg { settings_patch, path_kind, optional_text, boolean, reveal_target, optional_id };

struct ArgSpec {
    std::string_view key;
    Arg type;
    // Governs a missing key only: a key that is present is checked either way, even when its value
    // is null.
    bool required;
};

// Checks that one argument reads as its type; the complaint otherwise.
std::optional<std::string> check_arg(Arg type, const Json& value) {
    // Accepts an exact, case-sensitive match. The list grows while the variants are compared, so
    // it is complete once none has matched: "logs" as a reveal target gives "unknown variant
    // `logs`, expected one of `cache`, `data`".
    const auto one_of = [&](std::initializer_list<std::string_view> variants,
                            std::string_view what) -> std::optional<std::string> {
        if (!value.is_string()) return invalid_type(value, what);
        const auto& text = value.get_ref<const std::string&>();
        std::string list;
        for (const auto variant : variants) {
            if (text == variant) return std::nullopt;
            if (!list.empty()) list += ", ";
            list += "`" + std::string(variant) + "`";
        }
        return "unknown variant `" + text + "`, expected one of " + list;
    };
    switch (type) {
        case Arg::settings_patch: {
            auto patch = settings::SettingsPatch::from_json(value);
            if (!patch) return patch.error();
            return std::nullopt;
        }
        case Arg::path_kind:
            return one_of({"cacheDir", "exportDir", "pluginDir", "lightroomApp", "lightroomCatalog"}, "a path kind");
        case Arg::reveal_target: return one_of({"cache", "data"}, "a reveal target");
        case Arg::optional_text:
            if (value.is_null() || value.is_string()) return std::nullopt;
            return invalid_type(value, "a string");
        case Arg::boolean:
            if (value.is_boolean()) return std::nullopt;
            return invalid_type(value, "a boolean");
        case Arg::optional_id:
            if (value.is_null() || json::int_of(value)) return std::nullopt;
            // An unsigned number that `int_of` does not take is a number of the right sort but the
            // wrong size, such as 9223372036854775808, one above the largest i64, so the value is
            // blamed and not the type.
            if (value.is_number_unsigned()) return "invalid value: " + describe(value) + ", expected i64";
            return invalid_type(value, "i64");
    }
    return std::nullopt;
}

struct Command {
    std::string_view name;
    std::vector<ArgSpec> args;
};

// Rows must stand in the same order as `names`, because `run_command` indexes this table with a
// position found there. The array size is taken from `names`: a surplus row fails to compile, but
// a missing one leaves an empty row at the end.
const std::array<Command, names.size()>& table() {
    static const std::array<Command, names.size()> commands = {{
        {"account_check", {}},
        {"account_connect", {}},
        {"account_disconnect", {}},
        {"cache_clear", {{"includeThumbs", Arg::boolean, true}}},
        {"desktop_state", {}},
        {"journal_dismiss", {}},
        {"lightroom_detect", {}},
        {"plugin_install", {}},
        {"plugin_remove", {}},
        {"reveal", {{"target", Arg::reveal_target, true}}},
        {"settings_clear_path",
         {{"kind", Arg::path_kind, true}, {"value", Arg::optional_text, false}}},
        {"settings_pick_path", {{"kind", Arg::path_kind, true}}},
        {"settings_update", {{"patch", Arg::settings_patch, true}}},
        {"sync_now", {}},
        {"sync_rebuild", {}},
        {"update_check", {}},
        {"update_install", {}},
        {"uploads_remove", {{"id", Arg::optional_id, false}}},
        {"uploads_retry", {{"id", Arg::optional_id, false}}},
    }};
    return commands;
}

}  // namespace

// A name that is not in `names` gets the same refusal as a call from another window or page.
std::optional<std::string> refuse_call(std::string_view label, std::string_view page_uri, std::string_view name) {
    // The page address is the calling view's, which the settings window's
    // navigation filter keeps on the shell's own origin.
    if (label == settings_label && app::is_bundled_page(page_uri) && find_command(name)) return std::nullopt;
    return "Command " + std::string(name) + " not allowed by ACL";
}

// The result is a position in `names`, valid as an index into `table()` as well.
std::optional<std::size_t> find_command(std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].size() == name.size() && names[i] == name) return i;
    }
    return std::nullopt;
}

std::string not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

namespace {

// The command's work, its arguments read from a payload that passed the checks.
Result dispatch(AppState& state, std::string_view name, const Json& args) {
    // A missing key and a payload that is not an object both read as null. The shared null is
    // static so that the returned reference stays valid.
    const auto arg = [&](const char* key) -> const Json& {
        static const Json none;
        if (!args.is_object()) return none;
        const auto it = args.find(key);
        return it == args.end() ? none : *it;
    };
    const auto id = [&]() -> std::optional<std::int64_t> {
        const auto& value = arg("id");
        if (value.is_null()) return std::nullopt;
        return json::int_of(value);
    };
    // Unwrapped untested: the words `check_arg` accepts for a path kind must all be known to
    // `path_kind_from`.
    const auto kind = [&] { return *path_kind_from(arg("kind").get_ref<const std::string&>()); };
    if (name == "desktop_state") return desktop_state(state);
    if (name == "sync_now") return sync_now(state);
    if (name == "sync_rebuild") return sync_rebuild(state);
    if (name == "journal_dismiss") return journal_dismiss(state);
    if (name == "uploads_retry") return uploads_retry(state, id());
    if (name == "uploads_remove") return uploads_remove(state, id());
    // The patch is parsed a second time here; the unwrapping relies on `check_arg` having parsed
    // the same value without an error.
    if (name == "settings_update") return settings_update(state, *settings::SettingsPatch::from_json(arg("patch")));
    if (name == "settings_pick_path") return settings_pick_path(state, kind());
    if (name == "settings_clear_path") {
        // A missing value and an explicit null both arrive as no value; an empty string is passed
        // on as text.
        const auto& value = arg("value");
        return settings_clear_path(state, kind(),
                                   value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt);
    }
    if (name == "lightroom_detect") return lightroom_detect(state);
    if (name == "cache_clear") return cache_clear(state, arg("includeThumbs").get<bool>());
    if (name == "reveal") {
        // Anything but "cache" can only be "data" here, as `check_arg` lets no other word through.
        return reveal(state, arg("target").get_ref<const std::string&>() == "cache" ? RevealTarget::cache
                                                                                     : RevealTarget::data);
    }
    if (name == "account_connect") return account_connect(state);
    if (name == "account_check") return account_check(state);
    if (name == "account_disconnect") return account_disconnect(state);
    if (name == "plugin_install") return plugin_install(state);
    if (name == "plugin_remove") return plugin_remove(state);
    if (name == "update_check") return update_check(state);
    // The last command has no name test, so a new command needs its own line above this one or it
    // would end up here.
    return update_install(state);
}

}  // namespace

// Arguments are checked in table order and the first complaint ends the call. Keys the table
// doesn't list are ignored.
Result run_command(AppState& state, std::size_t index, std::string_view label, const Json& args) {
    const auto& command = table().at(index);
    for (const auto& spec : command.args) {
        const auto invalid = [&](const std::string& why) {
            return std::unexpected("invalid args `" + std::string(spec.key) + "` for command `" +
                                   std::string(command.name) + "`: " + why);
        };
        const Json* value = nullptr;
        if (args.is_object()) {
            const auto it = args.find(std::string(spec.key));
            if (it != args.end()) value = &*it;
        }
        // With a payload that is not an object every key counts as missing, so `cache_clear` then
        // fails on `includeThumbs`, while `uploads_retry` runs without an id.
        if (value == nullptr) {
            if (!spec.required) continue;
            return invalid("command " + std::string(command.name) + " missing required key " + std::string(spec.key));
        }
        if (auto complaint = check_arg(spec.type, *value)) return invalid(*complaint);
    }
    // Compared after the arguments, so a call with both a bad argument and a wrong label reports
    // the argument.
    if (label != settings_label) return std::unexpected(std::string(wrong_window_text));
    return dispatch(state, command.name, args);
}

// Refusals are answered on the calling thread before this returns; an admitted call is answered
// from the pool's task, so `answer` must cope with both.
void call(AppState& state, Call request, Answer answer) {
    if (auto refusal = refuse_call(request.label, request.page_uri, request.name)) {
        answer(std::unexpected(std::move(*refusal)));
        return;
    }
    const auto command = find_command(request.name);
    if (!command) {
        answer(std::unexpected(not_found_text(request.name)));
        return;
    }
    // The task owns the request and the callback but only refers to the state, which must outlive
    // it.
    state.workers.spawn([&state, command = *command, request = std::move(request), answer = std::move(answer)] {
        answer(run_command(state, command, request.label, request.args));
    });
}

}  // namespace qs::commands
