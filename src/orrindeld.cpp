// The daemon's entry: options, "-help" and "-version", start-up, the wait for the shutdown signal, shutdown.

#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/init.h>
#include <common/system.h>
#include <init.h>
#include <key.h>
#include <init/report.h>
#include <interfaces/init.h>
#include <kernel/context.h>
#include <logging.h>
#include <node/context.h>
#include <node/file_failure.h>
#include <node/warnings.h>
#include <noui.h>
#include <server_options.h>
#include <textformat.h>
#include <util/exception.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/threadnames.h>
#include <util/translation.h>

#include <cassert>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace {

const char* const ORRINDELD_HELP_HEADER =
    "\nThe Orrindel daemon (orrindeld) is a headless program that connects to the Orrindel network to validate and "
    "relay transactions and blocks, as well as relaying addresses.\n\n"
    "It provides the backbone of the Orrindel network and its RPC, REST and ZMQ services can provide various "
    "transaction, block and address-related services.\n\n"
    "There is an optional wallet component which provides transaction services.\n\n"
    "It can be used in a headless environment or as part of a server setup.\n\n"
    "Usage: orrindeld [options]\n\n";

/** "-help" in any spelling, "-help-debug" or "-version" on the command line: the run only prints. */
bool PrintOnlyRequested(const ArgsManager& args)
{
    return IsHelpRequested(args) || args.GetBoolOption("-version", false);
}

bool ParseArgs(node::NodeContext& node, int argc, char* argv[])
{
    ArgsManager& args{*node.args};
    RegisterServerOptions(args, node.init_interface->canListenIpc());

    std::string error;
    if (!args.ParseCommandLine(argc, argv, error)) {
        return ReportInitError(bilingual_str::FromPlainText(
            textformat::format("Error parsing command line arguments: %s", error)));
    }
    // The help and the version text come from the command line alone. Loading the configuration would create the
    // data directory, its "wallets" and "blocks" directories and the settings file, and would fail the run where
    // the data directory is missing or a configuration file is wrong: none of that is for a run that only prints.
    if (!PrintOnlyRequested(args)) {
        if (auto config_error{
                common::InitConfig(args, nullptr, [](NetworkType chain) { SelectChainParams(chain); })}) {
            return ReportInitErrorWithDetails(config_error->message, config_error->details);
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-' && argv[i][0] != '/') {
            return ReportInitError(bilingual_str::FromPlainText(textformat::format(
                "Command line contains unexpected token '%s', see orrindeld -h for a list of options.", argv[i])));
        }
    }
    return true;
}

bool AppInitSteps(node::NodeContext& node)
{
    ArgsManager& args{*node.args};
    args.SetBoolIfUnset("-server", true);
    SetUpLoggingFromArgs(args);
    InitParameterInteraction(args);
    if (!BasicProcessSetup(args)) return false;
    if (!AppInitParameterInteraction(args)) return false;
    node.warnings = std::make_unique<node::Warnings>();
    node.kernel_context = std::make_unique<kernel::Context>();
    node.ecc = std::make_unique<EccSigningContext>();
    if (!RunSanityChecks(*node.kernel_context, args)) return false;
    // Daemon mode forks here: after the checks, before the directories are locked and before any worker thread.
    const bool daemon{args.GetBoolOption("-daemon", false)};
    const bool daemon_wait{args.GetBoolOption("-daemonwait", false)};
    if ((daemon || daemon_wait) && !DaemonizeProcess(daemon_wait)) return false;
    if (!LockDataDirectories(args)) return false;
    if (!CreateNodeInterfaces(node)) return false;
    return AppInitMain(node);
}

bool AppInit(node::NodeContext& node)
{
    assert(node.args);
    bool started{false};
    try {
        started = AppInitSteps(node);
    } catch (const DirectoryCreationError& e) {
        // A directory the start needs (a database's, an index's) that the system refused: the operator's to mend,
        // said as an error line naming it and the reason.
        ReportInitError(bilingual_str::FromPlainText(e.what()));
    } catch (const std::exception& e) {
        // A file or database of the node's that is there and that the system will not open (an optional index's,
        // opened once the chain is loaded): said as it is, with the path and the reason, as the start says it of
        // the chain's own.
        if (const auto cannot_open{node::CannotOpenFailureText(std::current_exception())}) {
            ReportInitError(bilingual_str::FromPlainText(*cannot_open));
        } else {
            PrintExceptionContinue(&e, "AppInit()");
            RecordDaemonStartError(e.what());
        }
    } catch (...) {
        PrintExceptionContinue(nullptr, "AppInit()");
        RecordDaemonStartError("Unknown exception in AppInit()");
    }
    NotifyDaemonParent(node, started);
    return started;
}

} // namespace

int main(int argc, char* argv[])
{
    // Before anything creates the data directory, the settings file or the debug log: none is for other users.
    ::umask(077);

    node::NodeContext node;
    std::unique_ptr<interfaces::Init> init{interfaces::CreateDaemonInit(node)};

    SetupConsoleUtf8();
    ConnectNoUISignals();
    SetCurrentThreadName("init");

    assert(node.args);
    if (!ParseArgs(node, argc, argv)) return 1;

    ArgsManager& args{*node.args};
    if (PrintOnlyRequested(args)) {
        std::string text{"Orrindel daemon version " + FullVersionString() + "\n"};
        if (args.GetBoolOption("-version", false)) {
            text += WrapParagraph(LicenceText(), 79, 0);
        } else {
            text += ORRINDELD_HELP_HEADER;
            text += args.BuildHelpText();
        }
        std::fputs(text.c_str(), stdout);
        return 0;
    }

    if (!AppInit(node)) {
        node.exit_status.store(1);
    } else {
        assert(node.shutdown_signal);
        if (!node.shutdown_signal->Wait()) node.exit_status.store(1);
    }
    InterruptNode(node);
    Shutdown(node);
    StopProcessSignals();
    return node.exit_status.load();
}
