#pragma once
// Small per-user JSON file of values that survive between runs and belong to
// no scene: "nimbrel.settings" beside the log. The root is always an object;
// the system writes string members, and a user editing the file may write a
// number where a number is meant.
#include <memory>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>
#include <rapidjson/document.h>

namespace nbx {

class Settings {
public:
    // Loads the file; a missing or unreadable file gives empty settings.
    Settings();
    // Saves; failures are logged, never raised.
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The process-wide settings, loaded on first use (main thread only).
    static std::shared_ptr<Settings> instance();
    // Drops the process-wide handle; the last owner's destructor saves.
    static void release_instance();

    static boost::filesystem::path file_path();

    // Writes the whole document. The old file is replaced only once the new
    // one is complete. Raises std::runtime_error or the filesystem error.
    void save();

    std::string get_string(const std::string& key, const std::string& default_value) const;
    void set_string(const std::string& key, const std::string& value);
    // A number member, or a string member holding one decimal number (blanks
    // around it allowed); empty when the key is missing or holds anything else.
    std::optional<double> get_number(const std::string& key) const;
    // The last member takes the place of the removed one.
    void remove(const std::string& key);

    // ISO 8601 extended date-time text (YYYY-MM-DDTHH:MM:SS[.ffffff]).
    std::optional<boost::posix_time::ptime> get_date(const std::string& key) const;
    void set_date(const std::string& key, const boost::posix_time::ptime& time);

private:
    void load();

    rapidjson::Document doc_;
};

}  // namespace nbx
