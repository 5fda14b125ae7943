// The mark of a rebuild whose wipes are not all done: what it names, how it reads back, and its file.

#include <node/rebuild_mark.h>

#include <storage/storage_test_util.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

using node::RebuildMark;

fs::path MarkFile(const fs::path& dir) { return dir / fs::u8path(std::string{node::REBUILD_MARK_FILENAME}); }

// Writes the text byte for byte; binary mode keeps a newline a single byte. A failed ASSERT here
// returns from this helper only, so the calling test goes on with whatever file is there.
void WriteText(const fs::path& path, const std::string& text)
{
    std::FILE* f{fsbridge::fopen(path, "wb")};
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
}

TEST(RebuildMarkTest, NamesTheWipesOfEachRebuild)
{
    struct Case {
        RebuildMark::Kind kind;
        bool prune;
        bool block_index;
        bool pruned_files;
    };
    // Pruning widens a reindex by the pruned files and nothing else. The snapshot chain state and
    // the chain state are wiped for each of these rebuilds, so they are checked below without a
    // column here.
    for (const Case& c : {Case{RebuildMark::Kind::REINDEX, false, true, false},
                          Case{RebuildMark::Kind::REINDEX, true, true, true},
                          Case{RebuildMark::Kind::REINDEX_CHAINSTATE, false, false, false}}) {
        const RebuildMark mark{RebuildMark::Of(c.kind, c.prune)};
        EXPECT_EQ(mark.block_index, c.block_index);
        EXPECT_TRUE(mark.snapshot_chainstate);
        EXPECT_TRUE(mark.chain_state);
        EXPECT_EQ(mark.pruned_files, c.pruned_files);
        EXPECT_TRUE(mark.indexes.empty());
    }
}

TEST(RebuildMarkTest, ReadsBackWhatItWrites)
{
    RebuildMark full{RebuildMark::Of(RebuildMark::Kind::REINDEX, /*prune=*/true)};
    // Of() leaves the index names empty, so they are filled in by hand to get their lines into the
    // round trip too.
    full.indexes = {"blockfilterindex=basic", "coinstatsindex", "txindex"};
    const RebuildMark chainstate_only{RebuildMark::Of(RebuildMark::Kind::REINDEX_CHAINSTATE, false)};
    for (const RebuildMark& mark : {full, chainstate_only}) {
        EXPECT_EQ(RebuildMark::Parse(mark.Serialize()), mark) << mark.Serialize();
    }
    // Pins the exact text: the rebuild's kind comes first, then one line for each wipe that is
    // set, each ended by a newline. The block index and the pruned files are not wiped here and so
    // leave no line.
    EXPECT_EQ(chainstate_only.Serialize(), "rebuild reindex-chainstate\nwipe snapshot chainstate\nwipe chain state\n");
}

TEST(RebuildMarkTest, TextThatIsNotAWholeMarkDoesNotRead)
{
    const std::string whole{"rebuild reindex\nwipe block index\nwipe chain state\n"};
    // Dropping just the final newline is enough for a refusal, although every word is still there.
    // The 10-character cut gives "rebuild re", a kind broken off. The later texts have an unknown
    // wipe, an index line with an empty name, and the kind after a wipe instead of first.
    for (const std::string& text : {std::string{}, std::string{"\n"}, whole.substr(0, whole.size() - 1),
                                    whole.substr(0, 10), std::string{"rebuild everything\n"},
                                    whole + "wipe the disk\n", whole + "wipe index \n",
                                    std::string{"wipe chain state\nrebuild reindex\n"}}) {
        EXPECT_FALSE(RebuildMark::Parse(text).has_value()) << text;
    }
}

TEST(RebuildMarkTest, MergeKeepsTheWiderRebuildAndEveryWipe)
{
    RebuildMark left{RebuildMark::Of(RebuildMark::Kind::REINDEX, /*prune=*/true)};
    left.indexes = {"txindex"};
    RebuildMark now{RebuildMark::Of(RebuildMark::Kind::REINDEX_CHAINSTATE, false)};
    now.indexes = {"coinstatsindex"};
    // Merge changes the mark it is called on. Here the kind, the block index and the pruned files
    // come from the argument, while the index names of both sides are united.
    now.Merge(left);
    EXPECT_EQ(now.kind, RebuildMark::Kind::REINDEX);
    EXPECT_TRUE(now.block_index);
    EXPECT_TRUE(now.pruned_files);
    EXPECT_EQ(now.indexes, (std::set<std::string>{"coinstatsindex", "txindex"}));

    // A narrower mark takes nothing away.
    RebuildMark wide{left};
    wide.Merge(RebuildMark::Of(RebuildMark::Kind::REINDEX_CHAINSTATE, false));
    EXPECT_EQ(wide, left);
}

TEST(RebuildMarkTest, FileIsWrittenReadAndRemoved)
{
    ScratchDir dir;
    // An absent file is the normal case and reads as no mark, without an exception.
    EXPECT_FALSE(node::ReadRebuildMark(dir.Path()).has_value());
    EXPECT_NO_THROW(node::RemoveRebuildMark(dir.Path())); // none to remove

    RebuildMark mark{RebuildMark::Of(RebuildMark::Kind::REINDEX, false)};
    mark.indexes = {"txindex"};
    node::WriteRebuildMark(dir.Path(), mark);
    EXPECT_EQ(node::ReadRebuildMark(dir.Path()), mark);
    EXPECT_FALSE(fs::exists(dir.Path() / "rebuild_in_progress.new"));

    // A second write replaces the first.
    const RebuildMark narrower{RebuildMark::Of(RebuildMark::Kind::REINDEX_CHAINSTATE, false)};
    // Writing does not merge: the block index wipe and "txindex" of the first mark are gone
    // afterwards. A caller that wants to keep them has to read the old mark and Merge it before
    // writing.
    node::WriteRebuildMark(dir.Path(), narrower);
    EXPECT_EQ(node::ReadRebuildMark(dir.Path()), narrower);

    node::RemoveRebuildMark(dir.Path());
    EXPECT_FALSE(fs::exists(MarkFile(dir.Path())));
    EXPECT_FALSE(node::ReadRebuildMark(dir.Path()).has_value());
}

// What takes the mark's place says what it is: something else, or a file the system cannot read, with its reason.
TEST(RebuildMarkTest, FileThatDoesNotReadAsAMarkThrowsWithWhatItIs)
{
    ScratchDir dir;
    const fs::path mark{MarkFile(dir.Path())};
    const std::string path{fs::PathToString(mark)};
    struct Case {
        const char* name;
        std::function<void()> place;
        std::string text;
    };
    // The expected texts are built here, but each lambda puts its object in place only when the
    // loop calls it, since all three use the same name.
    const Case cases[]{
        {"a mark cut short", [&] { WriteText(mark, "rebuild reindex\nwipe blo"); }, path + " is not the mark of a rebuild"},
        {"a directory", [&] { fs::create_directory(mark); }, path + " is not the mark of a rebuild"},
        {"a link to itself", [&] { fs::create_symlink(mark, mark); },
         "Cannot read " + path + ": " + std::strerror(ELOOP)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.place();
        try {
            node::ReadRebuildMark(dir.Path());
            // Reached only if the read returns instead of throwing.
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, c.text);
        }
        // Frees the name for the next case; creating the directory or the link would fail on a
        // name already taken. For the link, this removes the link itself.
        fs::remove(mark);
    }
}

// A write that fails says which file and the system's reason, and leaves no temporary file.
TEST(RebuildMarkTest, FailedWriteNamesTheFileAndTheSystemsReason)
{
    ScratchDir dir;
    struct Case {
        const char* name;
        fs::path datadir;
        fs::path named; //!< the file the text names
        int error;
    };
    fs::create_directory(MarkFile(dir.Path())); // the mark's name taken by a directory: the rename fails
    // The two cases fail at different steps, so different files are named. Without the directory
    // the temporary file cannot be created, and the text names that file. In the second case the
    // temporary file can be written and the rename onto a directory fails with EISDIR, so the text
    // names the mark.
    const Case cases[]{
        {"missing directory", dir.Path() / "absent", dir.Path() / "absent" / "rebuild_in_progress.new", ENOENT},
        {"a directory in the mark's place", dir.Path(), MarkFile(dir.Path()), EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            node::WriteRebuildMark(c.datadir, RebuildMark::Of(RebuildMark::Kind::REINDEX, false));
            ADD_FAILURE() << "written";
        } catch (const node::RebuildMarkWriteError& e) {
            EXPECT_EQ(e.code().value(), c.error);
            EXPECT_EQ(std::string{e.what()}, "Cannot write " + fs::PathToString(c.named) + ": " + std::strerror(c.error));
        }
        // The second case gives this check its weight: there the temporary file has to be removed
        // after the failed rename. In the first its directory does not exist at all.
        EXPECT_FALSE(fs::exists(c.datadir / "rebuild_in_progress.new"));
    }
}

} // namespace
