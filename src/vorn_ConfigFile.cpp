/*
 * Loads named parameters, each a list of quoted string values, from a local file, an HTTP GET or a
 * stream, and can then replace %name% references with other parameters' values or environment
 * variables. read(uri) picks the source from the URL's protocol. File and HTTP text is wrapped in
 * BodyStreamBuf and parsed through read_source, which bounds the parameters' size and rolls back a
 * refused source. params holds the values, and m_param_names holds each name once in order of
 * first definition. define keeps the two in step, and write and operator<< rely on every listed
 * name having an entry.
 */
#include "vorn/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <set>
#include <sstream>

#include "vorn/HttpClient2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/Logger.h"
#include "vorn/private/FdGuard.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/file_io.h"
#include "vorn/private/log_text.h"
#include "vorn/private/secrets.h"
#include "vorn/sys/errno.h"
#include "vorn/utils/string.h"

namespace ZBV {

namespace {

// Returned for a null URI, an unknown protocol and every "reg" source.
const int kUnsupportedSource = 22; // EINVAL: there is no such source here
const int kHttpTimeoutSeconds = 10;
// Bytes that expansion may add over one whole expand_variables call.
const size_t kMaxExpansionTotal = 16 * 1024 * 1024;

// Reads a response body or a file's text in place: the source may be tens of
// megabytes and needs no second and third copy as a string and a string stream.
class BodyStreamBuf : public std::streambuf {
public:
    // setg needs char*, but the stream only reads from the get area. The bytes must outlive the
    // istream, which they do because text and rsp stay in scope through read_source.
    BodyStreamBuf(const void* data, size_t size) {
        char* begin = static_cast<char*>(const_cast<void*>(data));
        setg(begin, begin, begin + size);
    }
};

void log_unable_to_open(const std::string& file, int err) {
    ZLOG_S(VORN_LOG_ERROR, "Unable to open " << file << " err:" << err << "\n");
}

} // namespace

// visited marks parameters already expanded in this pass, so each is expanded once. in_progress
// holds the chain currently being expanded, for cycle detection. depth counts nested references,
// and total_added counts bytes added over the whole pass.
struct ConfigFile::Expansion {
    std::set<std::string> visited;
    std::set<std::string> in_progress;
    size_t depth = 0;
    size_t total_added = 0;
};

ConfigFile::ConfigFile() = default;
ConfigFile::~ConfigFile() = default;

int ConfigFile::read(const std::string& uri, bool append, bool expand) {
    return read(uri.c_str(), append, expand);
}

int ConfigFile::read(const char* uri, bool append, bool expand) {
    if (uri == nullptr) return kUnsupportedSource;
    std::string protocol;
    std::string path;
    // No protocol means a plain path, read as a local file.
    split_url(uri, &protocol, nullptr, nullptr, nullptr, &path, nullptr, nullptr);

    int rc;
    if (protocol.empty() || protocol == "file") {
        rc = read_file(path, append);
    } else if (protocol == "reg") {
        rc = read_registry(uri, append);
    } else if (protocol == "http") {
        rc = read_http(uri, append);
    } else {
        ZLOG_S(VORN_LOG_ERROR, "Config file does not know how to handle this protcol: "
                                   << protocol << " uri:" << secrets::masked_url(uri) << "\n");
        return kUnsupportedSource;
    }
    // Expansion runs only after a successful read, so a failed source leaves values unexpanded.
    if (rc == 0 && expand) expand_variables();
    return rc;
}

int ConfigFile::read(std::istream& in, bool append, bool expand) {
    // This path is unbounded and has no rollback: read_stream passes SIZE_MAX as the limit.
    int rc = read_stream(in, "stream", append);
    if (rc == 0 && expand) expand_variables();
    return rc;
}

int ConfigFile::read_file(const std::string& file, bool append) {
    // Only a regular file, read without blocking and bounded as an "http"
    // source: a FIFO would block, a device or a huge file exhaust memory.
    std::string text;
    const int rc = file_io::read_regular_file(file, file_io::MAX_SOURCE_FILE_BYTES, &text);
    // read_regular_file returns errno-style codes; EFBIG means the file is larger than the limit.
    if (rc == EFBIG)
        ZLOG_S(VORN_LOG_ERROR, "ConfigFile:" << file << " holds more than "
                                             << file_io::MAX_SOURCE_FILE_BYTES
                                             << " bytes; source refused\n");
    if (rc != 0) return rc;
    BodyStreamBuf body(text.data(), text.size());
    std::istream in(&body);
    return read_source(in, file, append);
}

int ConfigFile::read_registry(const std::string&, bool) {
    return kUnsupportedSource;
}

int ConfigFile::read_http(const std::string& url, bool append) {
    if (!append) clear();
    HttpClient2 client;
    HttpResponse2 rsp;
    int rc = client.get(url, &rsp, kHttpTimeoutSeconds);
    if (rc != 0) return rc;
    // Any status other than OK is returned as the result, so a caller can tell it apart from a
    // transport error code.
    if (rsp.status() != HTTPSTATUS_OK) return static_cast<int>(rsp.status());
    BodyStreamBuf body(rsp.content(), rsp.content_size());
    std::istream in(&body);
    return read_source(in, secrets::masked_url(url), append);
}

int ConfigFile::read_source(std::istream& in, const std::string& source, bool append) {
    // A refused source leaves the set as an unreadable one does.
    ConfigFile before(*this);
    const int rc = read_stream_bounded(in, source, append, MAX_HTTP_PARAMETER_BYTES);
    if (rc != 0) {
        ZLOG_S(VORN_LOG_ERROR, "ConfigFile:" << source << " parameters take more than "
                                             << MAX_HTTP_PARAMETER_BYTES
                                             << " bytes; source refused\n");
        std::swap(params, before.params);
        std::swap(m_param_names, before.m_param_names);
    }
    return rc;
}

int ConfigFile::read_stream(std::istream& in, const std::string& file, bool append) {
    return read_stream_bounded(in, file, append, std::numeric_limits<size_t>::max());
}

int ConfigFile::read_stream_bounded(std::istream& in, const std::string& file, bool append,
                                    size_t max_bytes) {
    // take adds each name or value plus its fixed overhead to a running total. Example: the name
    // "port" counts 4 + PARAMETER_OVERHEAD, and each value adds its length + VALUE_OVERHEAD.
    if (!append) clear();
    size_t taken = 0;
    // Counts what a parameter or value takes; false once past max_bytes.
    auto take = [&](size_t text, size_t overhead) {
        taken += text + overhead;
        return taken <= max_bytes;
    };
    // Every warning is limited per site: a large bad file, or an "http"
    // source, would otherwise write a log line for each of its lines.
    std::vector<std::string>* current = nullptr;
    std::string current_name;
    std::string line;
    unsigned long n = 0;

    while (std::getline(in, line)) {
        ++n;
        // One pass outside quotes: the first "=" defines, "//" ends the line.
        // Comment lines are scanned too, so a second "=" on one still warns.
        bool quoted = false;
        size_t equals = std::string::npos;
        size_t cut = line.size();
        for (size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && c == '=') {
                if (equals == std::string::npos)
                    equals = i;
                else
                    ZLOG_SITE_S(VORN_LOG_WARN,
                                "ConfigFile:" << file << " line: " << n
                                              << " Only one '=' permitted per line\n");
            } else if (!quoted && c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
                cut = i;
                break;
            }
        }
        const std::string text = line.substr(0, cut);
        // Only "#" in the first column marks a comment; an indented "#" line is treated as a
        // continuation or warned about.
        if (text.empty() || text[0] == '#') continue;

        size_t pos = 0;
        if (equals != std::string::npos) {
            // A parameter whose lines gave no value gets one empty string, so every defined name
            // holds at least one value.
            if (current != nullptr && current->empty()) {
                ZLOG_SITE_S(VORN_LOG_WARN, "ConfigFile:" << file << " line: " << n
                                                         << " Empty parameter name:"
                                                         << outside_text(current_name) << "\n");
                current->push_back(std::string());
            }
            const std::string name = trim(text.substr(0, equals));
            // A repeated name drops its earlier values but keeps its first position in
            // m_param_names, since define finds it.
            if (exists(name)) {
                ZLOG_SITE_S(VORN_LOG_WARN, "ConfigFile:" << file << " line: " << n
                                                         << " Duplicate paramater name "
                                                         << outside_text(name) << "\n");
                params[name].clear();
            }
            if (!take(name.size(), PARAMETER_OVERHEAD)) return EFBIG;
            current = &define(name);
            current_name = name;
            pos = equals + 1;
        } else if (current == nullptr) {
            ZLOG_SITE_S(VORN_LOG_WARN,
                        "ConfigFile:" << file << "line: " << n << " expected an '='\n");
            continue;
        }

        // Values are the quoted strings; anything between them, such as commas, is skipped.
        // Example: n = "a", "b" gives {"a", "b"}.
        for (;;) {
            const size_t open = text.find('"', pos);
            if (open == std::string::npos) break;
            const size_t close = text.find('"', open + 1);
            if (close == std::string::npos) {
                std::string rest = text.substr(open + 1);
                // An unterminated string takes the rest of the line without a trailing CR. The log
                // hides the value when the name is secret.
                if (!rest.empty() && rest.back() == '\r') rest.pop_back();
                ZLOG_SITE_S(VORN_LOG_WARN,
                            "ConfigFile:" << file << " line: " << n
                                          << " multi-line string literals not allowed value: \""
                                          << (secrets::is_secret_name(current_name)
                                                  ? std::string("*****")
                                                  : escaped_outside_text(rest))
                                          << "\n");
                if (!take(rest.size(), VALUE_OVERHEAD)) return EFBIG;
                current->push_back(rest);
                break;
            }
            if (!take(close - open - 1, VALUE_OVERHEAD)) return EFBIG;
            current->push_back(text.substr(open + 1, close - open - 1));
            pos = close + 1;
        }
    }
    // The same empty-value rule applied to the last parameter at end of input.
    if (current != nullptr && current->empty()) {
        ZLOG_SITE_S(VORN_LOG_WARN, "ConfigFile:" << file << " line: " << n
                                                 << " Empty parameter name:"
                                                 << outside_text(current_name) << "\n");
        current->push_back(std::string());
    }
    return 0;
}

void ConfigFile::expand_variables() {
    // Its errors are limited per site, as the parse's warnings are.
    Expansion state;
    // in_progress and depth restart for each top-level parameter, but visited persists, so
    // parameters reached earlier through references are not expanded again.
    for (ParamMap::iterator it = params.begin(); it != params.end(); ++it) {
        state.in_progress.clear();
        state.depth = 0;
        expand(it->first, state);
    }
}

// Returns the parameter's first value after expansion. A name with no parameter falls back to the
// environment variable, whose text is not expanded. An unknown name yields an empty string.
std::string ConfigFile::expand(const std::string& name, Expansion& state) {
    ParamMap::iterator it = params.find(name);
    if (it == params.end()) {
        const char* env = std::getenv(name.c_str());
        if (env != nullptr) return env;
        ZLOG_SITE_S(VORN_LOG_ERROR, "Unknown variable: " << outside_text(name) << "\n");
        return std::string();
    }
    // Example cycle: with a = "%b%" and b = "%a%", expanding a reaches b, then finds a still in
    // progress and returns empty. So b becomes "", and then a becomes "".
    if (state.visited.insert(name).second) {
        state.in_progress.insert(name);
        for (std::string& value : it->second) expand_value(name, value, state);
        state.in_progress.erase(name);
    } else if (state.in_progress.count(name) != 0) {
        ZLOG_SITE_S(VORN_LOG_ERROR,
                    "Cycle detected. Visited " << outside_text(name) << " twice in call stack.\n");
        return std::string();
    }
    return it->second.empty() ? std::string() : it->second.front();
}

void ConfigFile::expand_value(const std::string& name, std::string& value, Expansion& state) {
    // A value without "%" is left as it stands.
    if (value.find('%') == std::string::npos) return;
    std::string out;
    size_t i = 0;
    while (i < value.size()) {
        const size_t open = value.find('%', i);
        if (open == std::string::npos) {
            out.append(value, i, std::string::npos);
            break;
        }
        out.append(value, i, open - i);
        const size_t close = value.find('%', open + 1);
        if (close == std::string::npos) {
            ZLOG_SITE_S(VORN_LOG_ERROR, "Unterminated variable in " << outside_text(name) << "\n");
            out.append(value, open, std::string::npos);
            break;
        }
        i = close + 1;
        // "%%" gives a literal "%": "50%%" becomes "50%".
        if (close == open + 1) {
            out += '%';
            continue;
        }
        // Example: "x%H%y" with parameter H holding "/h" becomes "x/hy".
        const std::string var = value.substr(open + 1, close - open - 1);
        std::string replacement;
        if (state.depth >= MAX_EXPANSION_DEPTH) {
            // Refused rather than risking the stack on an endless chain of references.
            ZLOG_SITE_S(VORN_LOG_ERROR,
                        "Variables nested too deeply in " << outside_text(name) << "\n");
        } else {
            ++state.depth;
            replacement = expand(var, state);
            --state.depth;
        }
        // An over-long replacement is dropped, so the reference expands to nothing, and the rest
        // of the value is still processed.
        if (out.size() + replacement.size() > MAX_EXPANDED_VALUE ||
            state.total_added + replacement.size() > kMaxExpansionTotal) {
            // References that multiply text could otherwise exhaust memory.
            ZLOG_SITE_S(VORN_LOG_ERROR,
                        "Expanded value too long in " << outside_text(name) << "\n");
            replacement.clear();
        }
        state.total_added += replacement.size();
        out += replacement;
    }
    // Values are replaced in place, so the parameter keeps the expanded text.
    value.swap(out);
}

int ConfigFile::write(const std::string& file, bool append) const {
    std::ostringstream text;
    // Output uses the order of first definition. Values are separated by ", ", which the parser
    // skips between quoted strings.
    for (const std::string& name : m_param_names) {
        text << name << " = ";
        const std::vector<std::string>& values = params.find(name)->second;
        for (size_t i = 0; i < values.size(); ++i)
            text << (i == 0 ? "" : ", ") << '"' << values[i] << '"';
        text << "\n";
    }

    // A configuration may hold credentials: files are created 0600, and a
    // replaced file is swapped in whole through a temporary and a rename.
    errno = 0;
    if (append) {
        // FdGuard closes the descriptor on the early return. release hands it to ::close so that a
        // failing close is reported as an error and not ignored.
        FdGuard fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (fd.get() < 0 || !file_io::write_all(fd.get(), text.str())) {
            int err = sys_get_errno(-1);
            log_unable_to_open(file, err);
            return err;
        }
        if (::close(fd.release()) != 0) {
            int err = sys_get_errno(-1);
            log_unable_to_open(file, err);
            return err;
        }
        return 0;
    }
    const int err = file_io::replace_file(file, text.str());
    if (err != 0) log_unable_to_open(file, err);
    return err;
}

ConfigFile& ConfigFile::append(const ConfigFile& other, bool expand) {
    // Names and values are copied before use, so other may be this same object.
    const std::vector<std::string> names = other.m_param_names;
    for (const std::string& name : names) {
        if (exists(name))
            ZLOG_SITE_S(VORN_LOG_WARN, "Duplicate paramater name " << outside_text(name) << "\n");
        const std::vector<std::string> values = other.params.find(name)->second;
        // A later source wins: its values replace the existing ones while the name keeps its
        // position.
        set_all(name, values);
    }
    if (expand) expand_variables();
    return *this;
}

void ConfigFile::clear() {
    params.clear();
    m_param_names.clear();
}

// define is the one place here that adds to m_param_names. An existing name returns its values
// unchanged.
std::vector<std::string>& ConfigFile::define(const std::string& name) {
    ParamMap::iterator it = params.find(name);
    if (it != params.end()) return it->second;
    m_param_names.push_back(name);
    return params[name];
}

ConfigFile& ConfigFile::set_one(const std::string& name, const std::string& value) {
    std::vector<std::string>& values = define(name);
    // Replaces all existing values with this single value.
    values.assign(1, value);
    return *this;
}

ConfigFile& ConfigFile::set_all(const std::string& name, const std::vector<std::string>& vals) {
    // The copy is made first because vals may be the very vector that define returns.
    std::vector<std::string> copy(vals);
    define(name).swap(copy);
    return *this;
}

const std::vector<std::string>* ConfigFile::get_all(const std::string& name) const {
    ParamMap::const_iterator it = params.find(name);
    return it != params.end() ? &it->second : nullptr;
}

const std::string* ConfigFile::first_value(const std::string& name) const {
    ParamMap::const_iterator it = params.find(name);
    // Also null for a name holding no values, which set_all with an empty vector can produce.
    if (it == params.end() || it->second.empty()) return nullptr;
    return &it->second.front();
}

std::ostream& operator<<(std::ostream& os, const ConfigFile& cfg) {
    os << "ConfigFile:\n";
    for (const std::string& name : cfg.m_param_names) {
        os << "  " << name << " = ";
        const std::vector<std::string>& values = cfg.params.find(name)->second;
        for (size_t i = 0; i < values.size(); ++i) {
            if (i != 0) os << ",";
            // Secret parameters show one mask per value, so only the number of values is visible.
            os << (secrets::is_secret_name(name) ? std::string("*****") : values[i]);
        }
        os << "\n";
    }
    return os;
}

} // namespace ZBV
