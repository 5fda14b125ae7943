#ifndef ORRINDEL_DBWRAPPER_H
#define ORRINDEL_DBWRAPPER_H

#include <serialize.h>
#include <streams.h>
#include <util/fs.h>
#include <util/obfuscation.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

/** Database options read from the command line ("-forcecompactdb", "-dbfilesize"). */
struct DatabaseOptions {
    bool force_compact_on_open{false};
    size_t target_file_size{size_t{64} << 20}; // bytes; LevelDB's table file size
};

/** How to open one database directory. */
struct DBParams {
    fs::path path;
    size_t cache_size{0};          // bytes; half block cache, a quarter write buffer
    bool in_memory{false};         // nothing touches the disk
    bool wipe_existing{false};     // destroy an existing database before opening
    std::function<void()> before_wipe{}; // called before a wipe (may be empty); what it throws stops the wipe
    bool obfuscate_values{false};  // create an obfuscation key when the database is new and empty
    DatabaseOptions options{};
};

/** Write options of the coins database ("-dbbatchsize", "-dbcrashratio"). */
struct CoinsDBOptions {
    size_t batch_write_limit{size_t{64} << 20}; // bytes at which a flush is cut into several batches
    int32_t crash_simulation_ratio{0};          // test aid: 1 in n chance to end the process between batches
};

/**
 * Every LevelDB failure, and a database that cannot be used as it is. The kind is LevelDB's own status kind, kept as
 * a value so that a caller acts on it without reading the text: an I/O error (a file or directory that could not be
 * opened, read or written: a permission, a lack of descriptors, a full or read-only disk) is never a damaged
 * database, and no rebuild or wipe mends it.
 */
class dbwrapper_error : public std::runtime_error
{
public:
    enum class Kind : uint8_t {
        OTHER,      //!< any other status, or a failure of the wrapper's own (an unreadable key record)
        IO_ERROR,   //!< LevelDB's IOError: the system refused a file operation; the detail names the file and why
        NOT_FOUND,  //!< LevelDB's NotFound: a file the database needs is gone
        CORRUPTION, //!< LevelDB's Corruption: the files opened and do not hold a sound database
    };

    explicit dbwrapper_error(const std::string& msg, Kind kind = Kind::OTHER, std::string detail = {})
        : std::runtime_error(msg), m_kind{kind}, m_detail{std::move(detail)}
    {
    }

    Kind GetKind() const { return m_kind; }
    /** For IO_ERROR: "<path>: <the system's reason>", as LevelDB's status gives it; empty otherwise. */
    const std::string& Detail() const { return m_detail; }

private:
    Kind m_kind;
    std::string m_detail;
};

/** Key of the obfuscation record: a zero byte followed by "obfuscate_key" (14 bytes, serialized as a string). */
inline const std::string OBFUSCATION_RECORD_KEY{"\000obfuscate_key", 14};

class ArgsManager;
class CDBWrapper;
struct LevelDBHandles;

/** "-forcecompactdb" sets force_compact_on_open; "-dbfilesize" (MiB) sets target_file_size. Absent options leave the
 *  fields as they are. */
void ReadDatabaseOptions(const ArgsManager& args, DatabaseOptions& options);
/** "-dbbatchsize" (bytes) sets batch_write_limit; "-dbcrashratio" sets crash_simulation_ratio (its low 32 bits). */
void ReadCoinsDBOptions(const ArgsManager& args, CoinsDBOptions& options);

/** The wrapper's obfuscation key, for decoding values read outside it. */
const Obfuscation& GetDBObfuscation(const CDBWrapper& w);

/**
 * A set of writes applied atomically by CDBWrapper::WriteBatch. Values are obfuscated with the parent's key when
 * they are added; keys are stored as they are. Must not outlive its wrapper; one thread at a time.
 */
class CDBBatch
{
public:
    explicit CDBBatch(const CDBWrapper& parent);
    ~CDBBatch();
    CDBBatch(const CDBBatch&) = delete;
    CDBBatch& operator=(const CDBBatch&) = delete;

    /** Empties the batch; the size estimate returns to 12 bytes (the batch header). */
    void Reset();

    template <typename K, typename V>
    void Put(const K& key, const V& value)
    {
        m_key_stream.reserve(64);
        m_key_stream << key;
        m_value_stream.reserve(1024);
        m_value_stream << value;
        PutSerialized(std::span{m_key_stream.data(), m_key_stream.size()}, m_value_stream);
        m_key_stream.clear();
        m_value_stream.clear();
    }

    template <typename K>
    void Delete(const K& key)
    {
        m_key_stream.reserve(64);
        m_key_stream << key;
        DeleteSerialized(std::span{m_key_stream.data(), m_key_stream.size()});
        m_key_stream.clear();
    }

    /** Adds a put; XORs the unread bytes of value in place with the parent's key first. */
    void PutSerialized(std::span<const std::byte> key, DataStream& value);
    void DeleteSerialized(std::span<const std::byte> key);

    /** Bytes the batch takes in LevelDB's encoding, computed without asking LevelDB. */
    size_t EstimatedSize() const { return m_size_estimate; }

private:
    friend class CDBWrapper;
    struct WriteBatchImpl;

    const CDBWrapper& m_parent;
    const std::unique_ptr<WriteBatchImpl> m_impl;
    DataStream m_key_stream;
    DataStream m_value_stream;
    size_t m_size_estimate{0};
};

/** A position in a wrapper's key space (bytewise order). Must not outlive its wrapper; one thread at a time. */
class CDBIterator
{
public:
    struct IteratorImpl;

    CDBIterator(const CDBWrapper& parent, std::unique_ptr<IteratorImpl> impl);
    ~CDBIterator();
    CDBIterator(const CDBIterator&) = delete;
    CDBIterator& operator=(const CDBIterator&) = delete;

    bool IsValid() const;
    void SeekToStart();
    /** Positions at the first key not less than the given bytes. */
    void SeekToKey(std::span<const std::byte> key);
    template <typename K>
    void Seek(const K& key)
    {
        DataStream ss;
        ss.reserve(64);
        ss << key;
        SeekToKey(std::span{ss.data(), ss.size()});
    }
    void Advance();

    /** The raw bytes of the current record; valid until the iterator moves. Only while IsValid(). */
    std::span<const std::byte> ReadKey() const;
    std::span<const std::byte> ReadValue() const;

    /** Deserializes the current key; false on any failure. */
    template <typename K>
    bool DecodeKey(K& key) const
    {
        try {
            SpanReader reader{ReadKey()};
            reader >> key;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }
    /** De-obfuscates and deserializes the current value; false on any failure. */
    template <typename V>
    bool DecodeValue(V& value) const
    {
        try {
            DataStream ss{ReadValue()};
            GetDBObfuscation(m_parent)(std::span{ss.data(), ss.size()});
            ss >> value;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

private:
    const CDBWrapper& m_parent;
    const std::unique_ptr<IteratorImpl> m_impl;
};

/**
 * The handle on one LevelDB database directory, with typed records and value obfuscation. Every LevelDB failure
 * is logged and thrown as dbwrapper_error. LevelDB's handle is safe for concurrent use, so reads, writes and
 * CompactWholeRange may run on several threads at once; the key is fixed by the constructor.
 */
class CDBWrapper
{
public:
    /** Opens or creates the database; throws dbwrapper_error on any failure, leaving nothing open. */
    explicit CDBWrapper(const DBParams& params);
    ~CDBWrapper();
    CDBWrapper(const CDBWrapper&) = delete;
    CDBWrapper& operator=(const CDBWrapper&) = delete;

    /** True when the record exists and its value decodes into value. */
    template <typename K, typename V>
    bool Fetch(const K& key, V& value) const
    {
        DataStream ss_key;
        ss_key.reserve(64);
        ss_key << key;
        const std::optional<std::string> raw{ReadImpl(std::span{ss_key.data(), ss_key.size()})};
        if (!raw) return false;
        try {
            DataStream ss_value{std::as_bytes(std::span{raw->data(), raw->size()})};
            m_obfuscation_key(std::span{ss_value.data(), ss_value.size()});
            ss_value >> value;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    template <typename K>
    bool Contains(const K& key) const
    {
        DataStream ss_key;
        ss_key.reserve(64);
        ss_key << key;
        return ExistsImpl(std::span{ss_key.data(), ss_key.size()});
    }

    template <typename K, typename V>
    bool Store(const K& key, const V& value, bool sync = false)
    {
        CDBBatch batch{*this};
        batch.Put(key, value);
        return WriteBatch(batch, sync);
    }

    template <typename K>
    bool Remove(const K& key, bool sync = false)
    {
        CDBBatch batch{*this};
        batch.Delete(key);
        return WriteBatch(batch, sync);
    }

    /** Commits the batch; true whenever it returns. */
    bool WriteBatch(CDBBatch& batch, bool sync = false);

    /** The stored value bytes (still obfuscated), or nothing when absent. */
    std::optional<std::string> ReadImpl(std::span<const std::byte> key) const;
    bool ExistsImpl(std::span<const std::byte> key) const;

    bool HasNoRecords() const;

    /** LevelDB's estimate of the file bytes holding the keys in [begin, end). */
    uint64_t ApproximateSize(std::span<const std::byte> begin, std::span<const std::byte> end) const;

    /** LevelDB's approximate memory use in bytes; 0 when it cannot be read. */
    size_t DynamicMemoryUsage() const;

    /** A LevelDB property, or nothing when LevelDB does not know it. */
    std::optional<std::string> ReadProperty(const std::string& property) const;

    /** Compacts the whole key range; may run on another thread while the database is in use. */
    void CompactWholeRange() const;

    std::unique_ptr<CDBIterator> NewIterator() const;

    const fs::path& Path() const { return m_db_path; }

private:
    friend const Obfuscation& GetDBObfuscation(const CDBWrapper& w);
    friend class CDBBatch;

    LevelDBHandles& DBContext() const;
    void EstablishObfuscationKey(bool obfuscate_values);

    std::unique_ptr<LevelDBHandles> m_db_context;
    std::string m_db_name;         // stem of the path, for log lines
    Obfuscation m_obfuscation_key; // zero until the constructor establishes it
    fs::path m_db_path;
    bool m_memory_only;
};

/**
 * Throws dbwrapper_error of kind IO_ERROR when a wipe of the database at path could not run: the directory is there
 * and cannot be listed, or its lock cannot be taken (its owner or mode, no descriptor left, another process holding
 * it). Nothing for a path that is not there. A wipe (DBParams::wipe_existing) runs it before its before_wipe, so that
 * what must precede a wipe (the mark of a rebuild) is not done for one that cannot run.
 */
void CheckWipeable(const fs::path& path);

/** Removes the LevelDB database at path with default options; true when LevelDB reports success. */
bool DestroyDatabaseFiles(const std::string& path);

/** Where a wipe may pause for a test. */
enum class WipePause {
    BEFORE, // once the wipe is logged, before any file goes
    INSIDE, // once the wipe has removed the database's manifest, leaving a CURRENT that names a missing file
};

/**
 * Test only ("-test=pause_..."): every later wipe of the database at path pauses at the stage, for good, so that a
 * test can kill the process at a known point of the wipe. Thread-safe.
 */
void PauseWipeForTest(const fs::path& path, WipePause stage);

/** The range of "-dbfilesize", in MiB. */
inline constexpr int64_t MIN_DB_FILE_SIZE_MIB{1};
inline constexpr int64_t MAX_DB_FILE_SIZE_MIB{1024};

#endif // ORRINDEL_DBWRAPPER_H
