// A wallet dump file as the import reads it: the input is the file's text. Reading either refuses with a message or
// yields the records up to a matching checksum line. An accepted dump's records, stored in a new database and dumped
// again by the writer, read back as the same records: the writer and the reader agree on every record they can hold.

#include <fuzz.h>

#include <streams.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/dump.h>
#include <wallet/sqlite.h>

#include <cassert>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using DumpFuzzRecords = std::map<std::vector<std::byte>, std::vector<std::byte>>;

/** The path the round trip dumps to, in a directory of this process removed at exit; nothing is there between
 *  inputs (the writer refuses an existing file). */
const fs::path& DumpRoundTripFile()
{
    static const fs::path file{fuzz::ScratchDirectory() / "wallet.dump"};
    return file;
}

/** Reads a dump from the stream as the import does: a later record of a key replaces the earlier one, as the
 *  import's overwriting store does. False on a refusal, whose message is then set. */
bool ReadDumpRecords(std::istream& in, std::string& file_format, DumpFuzzRecords& records)
{
    wallet::DumpFileReader reader{in};
    bilingual_str error;
    const bool ok{reader.ReadHeader(file_format, error) &&
                  reader.ReadRecords(
                      [&](DataStream&& key, DataStream&& value, bilingual_str&) {
                          // The reader hands over only records it decoded from non-empty hexadecimal.
                          assert(!key.empty() && !value.empty());
                          records[{key.begin(), key.end()}] = {value.begin(), value.end()};
                          return true;
                      },
                      error)};
    assert(ok == error.empty());
    return ok;
}

} // namespace

FUZZ_TARGET(wallet_dump_file)
{
    std::istringstream in{std::string(buffer.begin(), buffer.end())};
    std::string file_format;
    DumpFuzzRecords records;
    if (!ReadDumpRecords(in, file_format, records)) return;

    auto db{wallet::MakeInMemorySQLiteDatabase()};
    {
        auto batch{db->OpenBatch()};
        for (const auto& [key, value] : records) assert(batch->WriteKey(DataStream{key}, DataStream{value}));
    }
    const fs::path& file{DumpRoundTripFile()};
    bilingual_str error;
    assert(wallet::WriteDumpFile(*db, file.Utf8String(), error));
    std::ifstream dumped{file};
    std::string dumped_format;
    DumpFuzzRecords dumped_records;
    assert(ReadDumpRecords(dumped, dumped_format, dumped_records));
    assert(dumped_format == "sqlite");
    assert(dumped_records == records);
    dumped.close();
    fs::remove(file);
}
