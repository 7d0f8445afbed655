#pragma once
// The parameters of each known plugin class ([{key, name, role}], the ones a
// request may address), as reading the class's roles gave them, kept with the
// identity its plugin file had then. The first load of a class the database
// has none for reads them, and the database file keeps them (a scan keeps
// them as they are), so that a later load, in this process or the
// next, in either mode, is given them and makes no second instance of the
// class to read its roles again. A list whose file has changed since (another
// size or modification time) is never given. PluginHost holds the records
// under its mutex; a plain record with its JSON codec.

#include "engine/plugin_host/PluginDatabase.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace quenlar::engine {

class PluginClassParameters {
public:
    // The list kept for the class `identifier` names, when the file it was
    // read from still has the identity it had then (sourceIdentityNow: one
    // stat); else null.
    const json* find(const std::string& identifier) const;
    // Keeps the list read from the class with its file's identity then (a
    // list that is not one is ignored); true when what is kept changed.
    bool keep(const std::string& identifier, const json& list, const ProbeIdentity& identity);

    // The database's "classParameters": one entry per class whose identity is
    // valid, {identifier, mtime, parameters, size, source, version}, in byte
    // order of the identifier.
    json toJson() const;
    // Adds the entries of a stored "classParameters" (replacing those of the
    // same class); an entry that is not well formed, a list included, is skipped.
    void merge(const json& value);
    // The same for the classes that have no entry here yet: those kept stay.
    void mergeAbsent(const json& value);

    // Whether `list` is a parameter list as a load gives one: objects with a
    // string key and name, and a role ("program" or "readOnly") only for a
    // parameter that is no setting.
    static bool isParameterList(const json& list);

private:
    struct Kept {
        json list;
        ProbeIdentity identity;
    };
    std::map<std::string, Kept> classes_;
};

} // namespace quenlar::engine
