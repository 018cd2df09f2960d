/*
 * Builds a Model from built-in demo records, a fixture file or the state an earlier run saved, and
 * writes it back to disk. state_of and model_of_state convert between the model and one JSON
 * document, both going through each_list so that the names of the record lists stand in one place.
 * save_state and load_state wrap that pair with the file handling and keep photo bytes in a folder
 * beside the document. Failures come back as text in the std::expected, and a Model filled only in
 * part is dropped.
 */
#include "model.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/json.h"

namespace qs::dev {

// The ids and times are fixed, so each call gives the same records. The records point at each
// other by these ids, and the counts of albums and galleries are written by hand: they must be
// changed along with the records they count.
Model demo_model() {
    const std::string tenant = "5f1c2a9e-7d34-4b8a-9c61-0e2f3a4b5c6d";
    const std::string library = "a3e1b7c2-1f0d-4e5a-8b9c-2d3e4f5a6b7c";
    const std::string album = "b4f2c8d3-2a1e-4f6b-9cad-3e4f5a6b7c8d";
    const std::string gallery = "c5a3d9e4-3b2f-4a7c-8dbe-4f5a6b7c8d9e";
    const std::string created = "2024-05-04T10:00:00.000Z";

    Model model;
    model.studio = {
        {"tenantId", tenant}, {"studioName", "Demo Studio"}, {"slug", "demo-studio"}, {"role", "owner"}};
    model.libraries.push_back({{"id", library},
                               {"name", "Weddings"},
                               {"archived", false},
                               {"albumCount", 1},
                               {"revision", 1},
                               {"createdAt", created},
                               {"updatedAt", created}});
    model.albums.push_back({{"id", album},
                            {"libraryId", library},
                            {"name", "Anna & Piotr"},
                            {"archived", false},
                            {"galleryCount", 1},
                            {"revision", 1},
                            {"createdAt", created},
                            {"updatedAt", created}});

    struct Photo {
        const char* id;
        const char* file;
        const char* sha256;
        int64_t size;
    };
    const Photo photos[] = {
        {"d6b4eaf5-4c3a-4b8d-9ecf-5a6b7c8d9e0f", "ceremony-001.jpg",
         "3f6d2a8b1c4e7f90a2b5c8d1e4f7a0b3c6d9e2f5a8b1c4d7e0f3a6b9c2d5e8f1", 2481332},
        {"e7c5fb06-5d4b-4c9e-8fd0-6b7c8d9e0f1a", "ceremony-002.jpg",
         "4a7e3b9c2d5f8a01b3c6d9e2f5a8b1c4d7e0f3a6b9c2d5e8f1a4b7c0d3e6f9a2", 2630117},
        {"f8d60c17-6e5c-4daf-9a01-7c8d9e0f1a2b", "first-dance.jpg",
         "5b8f4cad3e6a9b12c4d7e0f3a6b9c2d5e8f1a4b7c0d3e6f9a2b5c8d1e4f7a0b3", 3104559},
    };
    // Raised before use, so the photos get 1024, 2048 and 3072. The gaps leave whole numbers free
    // between neighbours.
    int position = 0;
    for (const Photo& photo : photos) {
        position += 1024;
        model.media.push_back({{"id", photo.id},
                               {"libraryId", library},
                               {"albumId", album},
                               {"galleryId", gallery},
                               {"fileName", photo.file},
                               {"kind", "photo"},
                               {"status", "ready"},
                               {"sizeBytes", photo.size},
                               {"sha256", photo.sha256},
                               {"position", position},
                               {"revision", 1},
                               {"createdAt", created}});
    }
    // Added after the media, because mediaCount is taken from the list just filled (3 here).
    model.galleries.push_back({{"id", gallery},
                               {"libraryId", library},
                               {"albumId", album},
                               {"name", "Ceremony"},
                               {"archived", false},
                               {"mediaCount", model.media.size()},
                               {"revision", 1},
                               {"createdAt", created},
                               {"updatedAt", created}});
    return model;
}

// Members the fixture leaves out keep an empty value or the default of Model, except "studio",
// which must be there with a tenantId. A member of the wrong kind fails the whole load.
std::expected<Model, std::string> load_model(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = json::parse_strict(text.str());
    if (!parsed || !parsed->is_object()) return std::unexpected(path + " is not a JSON object");
    const nlohmann::json& root = *parsed;
    Model model;
    // Copies one list of objects. A missing member counts as success and leaves the list empty; on
    // false, some items may already be in `out`, which does no harm as the caller then gives up
    // the model.
    auto list = [&](const char* name, std::vector<nlohmann::json>& out) -> bool {
        const auto it = root.find(name);
        if (it == root.end()) return true;
        if (!it->is_array()) return false;
        for (const auto& item : *it) {
            if (!item.is_object()) return false;
            out.push_back(item);
        }
        return true;
    };
    if (!list("libraries", model.libraries) || !list("albums", model.albums) ||
        !list("galleries", model.galleries) || !list("media", model.media) ||
        !list("memberships", model.memberships) || !list("recipients", model.recipients) ||
        !list("accesses", model.accesses)) {
        return std::unexpected(path + ": a list member holds something other than objects");
    }
    // A member that is present replaces the default as a whole, without merging: a fixture with
    // "settings" must bring its own "onboarding" entry if it wants one, while a fixture without
    // "settings" keeps the one from Model.
    for (const char* name : {"settings", "documents"}) {
        const auto it = root.find(name);
        if (it == root.end()) continue;
        if (!it->is_object()) return std::unexpected(path + ": \"" + name + "\" must be an object");
        for (const auto& [key, value] : it->items()) {
            if (!value.is_object()) return std::unexpected(path + ": " + name + "." + key + " is not an object");
        }
        (std::string_view(name) == "settings" ? model.settings : model.documents) = *it;
    }
    if (const auto lists = root.find("lists"); lists != root.end()) {
        if (!lists->is_object()) return std::unexpected(path + ": \"lists\" must be an object");
        for (const auto& [key, items] : lists->items()) {
            if (!items.is_array()) return std::unexpected(path + ": lists." + key + " is not a list");
            // Creates the family even when its list is empty.
            auto& out = model.lists[key];
            for (const auto& item : items) {
                if (!item.is_object()) return std::unexpected(path + ": lists." + key + " holds something other than objects");
                out.push_back(item);
            }
        }
    }
    // A missing studio becomes an empty object here, which the tenantId check below then refuses.
    model.studio = root.value("studio", nlohmann::json::object());
    model.user = root.value("user", nlohmann::json::object());
    model.translations = root.value("translations", nlohmann::json::object());
    if (!model.studio.is_object() || !model.studio.contains("tenantId") || !model.translations.is_object())
        return std::unexpected(path + ": \"studio\" needs a tenantId and \"translations\" must be an object");
    return model;
}

namespace {

// The members of a state document that are lists of records, with the place
// each goes in the model.
template <class Visit>
void each_list(Visit&& visit, auto& model) {
    // `model` is const when state_of reads from it and mutable when model_of_state fills it, hence
    // the deduced type. The names are the keys in saved documents, and reading requires each of
    // them, so adding or renaming one makes existing state files unreadable.
    visit("libraries", model.libraries);
    visit("albums", model.albums);
    visit("galleries", model.galleries);
    visit("media", model.media);
    visit("deviceCodes", model.device_codes);
    visit("devices", model.devices);
    visit("sessions", model.sessions);
    visit("changes", model.changes);
    visit("alerts", model.alerts);
    visit("pluginAuthorizations", model.plugin_authorizations);
    visit("memberships", model.memberships);
    visit("recipients", model.recipients);
    visit("accesses", model.accesses);
}

// Written into each document and compared on reading. A document without a version reads as 0 and
// is refused.
constexpr int state_version = 1;

// A media id that names a file in the photos folder and nothing else.
bool file_name(const std::string& id) {
    // Ids become part of a path: "a/b" or ".." would lead out of the folder, and a zero byte would
    // end the name early in system calls.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Leaves out `files`, whose bytes save_state writes apart, and `releases`, which each run gets
// from its command line.
nlohmann::json state_of(const Model& model) {
    nlohmann::json state = {{"version", state_version},
                            {"studio", model.studio},
                            {"realtime", model.realtime},
                            {"user", model.user},
                            {"translations", model.translations},
                            {"settings", model.settings},
                            {"documents", model.documents}};
    each_list([&](const char* name, const std::vector<nlohmann::json>& records) { state[name] = records; }, model);
    // Starts as an object so that an empty map is written as {} and not as null.
    nlohmann::json lists = nlohmann::json::object();
    for (const auto& [family, records] : model.lists) lists[family] = records;
    state["lists"] = std::move(lists);
    nlohmann::json writes = nlohmann::json::object();
    // Only status, headers and body are kept; delays, drops and the other sending options are back
    // at their defaults after a reload. Headers become an array of pairs such as
    // [["content-type","application/json"]], which keeps their order and repeated names.
    for (const auto& [key, reply] : model.writes) {
        writes[key] = {{"status", reply.status}, {"headers", reply.headers}, {"body", reply.body}};
    }
    state["writes"] = std::move(writes);
    return state;
}

// The members are read with at() and get(), which throw when one is missing or cannot be
// converted; the catch below turns that into a single reason. Only the version is checked by hand.
std::expected<Model, std::string> model_of_state(const nlohmann::json& state) {
    if (!state.is_object() || state.value("version", 0) != state_version) {
        return std::unexpected("not a state document of this development service");
    }
    try {
        Model model;
        model.studio = state.at("studio");
        model.realtime = state.at("realtime").get<bool>();
        model.user = state.at("user");
        model.translations = state.at("translations");
        model.settings = state.at("settings");
        model.documents = state.at("documents");
        each_list(
            [&](const char* name, std::vector<nlohmann::json>& records) {
                // Throws unless the member is an array; the kind of its items is not checked.
                records = state.at(name).get<std::vector<nlohmann::json>>();
            },
            model);
        for (const auto& [family, records] : state.at("lists").items()) {
            model.lists[family] = records.get<std::vector<nlohmann::json>>();
        }
        for (const auto& [key, kept] : state.at("writes").items()) {
            Reply reply;
            reply.status = kept.at("status").get<int>();
            reply.headers = kept.at("headers").get<Headers>();
            reply.body = kept.at("body").get<std::string>();
            model.writes.emplace(key, std::move(reply));
        }
        return model;
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string("a member is missing or of another kind: ") + error.what());
    }
}

// Photos go first and the document last. A run that ends in between leaves photo files the old
// document does not list, and load_state ignores them because it looks up only the ids of listed
// media.
std::expected<void, std::string> save_state(const Model& model, const std::string& path) {
    const std::filesystem::path file(path);
    const std::filesystem::path photos(path + ".photos");
    std::error_code error;
    // A bare name such as "state.json" has no parent, and there is no folder to create then.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
    if (!model.files.empty()) std::filesystem::create_directories(photos, error);
    if (error) return std::unexpected(path + ": " + error.message());
    for (const auto& [id, bytes] : model.files) {
        if (!file_name(id)) continue;
        const auto photo = photos / id;
        // Later saves skip photos already on disk without comparing them, so the bytes under one
        // id must not change. This relies on the rename below: a file has its final name only once
        // it is complete.
        if (std::filesystem::exists(photo, error)) continue;
        std::ofstream out(photos / (id + ".part"), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so a full disk shows up in the check that follows and not
        // after the rename.
        out.close();
        if (!out) return std::unexpected(photo.string() + ": cannot be written");
        std::filesystem::rename(photos / (id + ".part"), photo, error);
        if (error) return std::unexpected(photo.string() + ": " + error.message());
    }
    // Beside the target, so that the rename stays within one file system and can replace the old
    // document in one step.
    const auto part = std::filesystem::path(path + ".part");
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << json::dump(state_of(model));
        out.close();
        if (!out) return std::unexpected(part.string() + ": cannot be written");
    }
    std::filesystem::rename(part, file, error);
    if (error) return std::unexpected(path + ": " + error.message());
    return {};
}

// The empty optional means only that no file exists, and main then falls back to the fixture. A
// file that is there but unusable is an error, so that it is not overwritten by a fresh state.
std::expected<std::optional<Model>, std::string> load_state(const std::string& path) {
    std::error_code error;
    // exists() also gives false when the check itself failed; `error` tells the two apart.
    if (!std::filesystem::exists(path, error)) {
        if (error) return std::unexpected(path + ": " + error.message());
        return std::optional<Model>();
    }
    const auto parsed = json::parse_strict(read_text(path));
    if (!parsed) return std::unexpected(path + " is not JSON");
    auto model = model_of_state(*parsed);
    if (!model) return std::unexpected(path + ": " + model.error());
    const std::filesystem::path photos(path + ".photos");
    for (const auto& media : model->media) {
        const auto id = media.value("id", "");
        if (!file_name(id)) continue;
        // Media without a photo file are normal, for example the demo ones, and simply get no
        // entry in `files`.
        if (std::filesystem::is_regular_file(photos / id, error)) model->files.emplace(id, read_text(photos / id));
    }
    return std::optional<Model>(std::move(*model));
}

}  // namespace qs::dev
