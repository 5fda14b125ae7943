// A legacy wallet file as the read-only reader opens it: any bytes, written to a file of their own. Opening either
// refuses with a message or gives records that a full cursor yields in strictly ascending key order, each of which
// reads back by its key and through a prefix cursor of that key; opening never hangs nor gathers more bytes than the
// file could hold.

#include <fuzz.h>

#include <streams.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/migrate.h>

#include <cassert>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

/** The file every input is written to, in a directory of this process removed at exit. */
const fs::path& BdbRoInputFile()
{
    static const fs::path file{fuzz::ScratchDirectory() / "wallet.dat"};
    return file;
}

} // namespace

FUZZ_TARGET(wallet_bdb_ro)
{
    const fs::path& file{BdbRoInputFile()};
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(buffer.data()), std::streamsize(buffer.size()));
        assert(out);
    }
    wallet::DatabaseStatus status;
    bilingual_str error;
    const auto db{wallet::MakeBerkeleyRODatabase(file, wallet::DatabaseOptions{}, status, error)};
    if (!db) {
        assert(status == wallet::DatabaseStatus::LOAD_FAILED && !error.untranslated.empty());
        return;
    }
    assert(status == wallet::DatabaseStatus::SUCCESS);

    // Every stored byte comes from a distinct byte of some page visited, and no page is visited twice over.
    size_t stored{0};
    for (const auto& [key, value] : db->m_records) stored += key.size() + value.size();
    assert(stored <= buffer.size());

    auto batch{db->OpenBatch()};
    auto cursor{batch->GetNewCursor()};
    DataStream key, value;
    std::vector<std::byte> previous;
    size_t rows{0};
    while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::HAS_ROW) {
        const std::vector<std::byte> current{key.begin(), key.end()};
        assert(rows == 0 || wallet::BytesLess{}(previous, current));
        DataStream found;
        assert(batch->ReadKey(DataStream{current}, found));
        assert(std::equal(found.begin(), found.end(), value.begin(), value.end()));
        auto prefix{batch->GetPrefixCursor(current)};
        DataStream first_key, first_value;
        assert(prefix->Next(first_key, first_value) == wallet::DatabaseCursor::Status::HAS_ROW);
        assert(std::equal(first_key.begin(), first_key.end(), current.begin(), current.end()));
        previous = current;
        ++rows;
    }
    assert(rows == db->m_records.size());
}
