// The process entry: fixes the global values, applies the text-input policy, creates the
// application and its delegate over the concrete platform objects, and runs the main loop.

#include <gio/gio.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/Defaults.h"
#include "base/Error.h"
#include "base/SystemVersion.h"
#include "base/Xdg.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/gtk/GtkDesktop.h"
#include "platform/gtk/GtkDialogs.h"
#include "platform/gtk/GtkWebViewFactory.h"
#include "platform/linux/AutostartLoginItem.h"
#include "platform/linux/CommandLineOptions.h"
#include "platform/linux/ChildProcessTool.h"
#include "platform/linux/CrashWriter.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/DesktopIntegration.h"
#include "platform/linux/DetachedProcessStarter.h"
#include "platform/linux/FileCrashReportFolder.h"
#include "platform/linux/GLibLoop.h"
#include "platform/linux/GioNetworkPathMonitor.h"
#include "platform/linux/LibarchiveExtractor.h"
#include "platform/linux/LinuxMicrophone.h"
#include "platform/linux/LoadableClipEncoder.h"
#include "platform/linux/LocalFileManager.h"
#include "platform/linux/ProcSystemCounters.h"
#include "platform/linux/PulseAudioSystem.h"
#include "platform/linux/RenameFolderExchange.h"
#include "platform/linux/SecretServiceStore.h"
#include "platform/linux/SocketTcpReachability.h"
#include "shell/AppBundle.h"
#include "shell/AppDelegate.h"
#include "shell/CommandsAlerts.h"
#include "shell/ProcessGlobals.h"
#include "shell/TextInputPolicy.h"
#include "voice/VoiceRecorders.h"

namespace {

// Web views need GTK initialised, which the application does when it starts; the first view is
// asked for after that.
class DeferredWebViewFactory : public platform::WebViewFactory {
public:
    std::shared_ptr<platform::WebView> create(const platform::WebViewConfiguration& configuration) override {
        if (!factory_) factory_ = std::make_unique<platform::gtk::GtkWebViewFactory>();
        return factory_->create(configuration);
    }

private:
    std::unique_ptr<platform::gtk::GtkWebViewFactory> factory_;
};

void openInDefaultApplication(const base::Url& url) {
    g_app_info_launch_default_for_uri(url.string().c_str(), nullptr, nullptr);
}

// A line in the system journal, through GLib's structured log.
void logToJournal(const std::string& line) {
    g_log_structured("Quillon", G_LOG_LEVEL_WARNING, "MESSAGE", "%s", line.c_str());
}

const std::vector<platform::linux_impl::CommandLineOptions::Option> launchOptions{
    {"ternhollow-origin", "ORIGIN", "Open the stack at this address"},
    {"ternhollow-activate", "", "Bring the restored window to the front"},
};

// The desktop learns of this bundle after the first window has drawn: its entry starts this
// program and handles quillon links.
void refreshDesktopIntegration(const shell::AppBundle& bundle) {
    using platform::linux_impl::DesktopIntegration;
    try {
        if (DesktopIntegration(bundle.folder(), bundle.executable()).install(base::xdg::dataHome()) !=
            DesktopIntegration::Outcome::failed) {
            DesktopIntegration::registerSchemeHandler();
        }
    } catch (const base::Error&) {
        // No home folder: the application runs without being known to the desktop.
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    platform::linux_impl::GLibLoop loop;
    base::setMainLoop(&loop);

    auto bundle = shell::AppBundle::running();
    shell::setAppVersion(bundle ? bundle->shortVersion() : "unknown");

    using platform::linux_impl::CommandLineOptions;
    const auto options = CommandLineOptions::check(arguments, launchOptions, "Opens Quillon stacks in windows of their own.",
                                                   "Quillon " + shell::appVersion());
    if (options.verdict != CommandLineOptions::Verdict::run) {
        std::fputs(options.output.c_str(), stdout);
        std::fputs(options.error.c_str(), stderr);
        return options.status();
    }
    // The window class is the program name; it matches the application id so that docks tie the
    // windows to the desktop entry.
    g_set_prgname(platform::gtk::GtkApplicationHost::applicationId);
    g_set_application_name("Quillon");

    // Before any other thread exists, so that every thread's fatal signal is reported.
    const auto crashReports = platform::CrashReportFolder::standardPath();
    platform::linux_impl::CrashWriter::install(
        crashReports, {"com.ternhollow.companion", shell::appVersion(), "TernHollowCompanion",
                       "Linux " + base::systemVersion()});
    base::Defaults defaults(base::Defaults::standardPath());
    // Stored once the first window has drawn (or at exit), in one write; a later launch that
    // hands over to the running instance writes nothing.
    defaults.holdWrites();
    shell::TextInputPolicy::install(defaults);

    platform::gtk::GtkApplicationHost application(options.arguments, {"--ternhollow-origin"});
    if (bundle) {
        application.setIconFolder(bundle->folder() / "share" / "icons");
    }
    platform::gtk::GtkDialogs dialogs(application.gtkApplication());
    DeferredWebViewFactory webViews;
    platform::linux_impl::CurlHttpClient http;
    platform::linux_impl::SecretServiceStore secrets;
    platform::gtk::GtkDesktop desktop(base::xdg::cacheHome() / "Quillon" / "icons");
    shell::CommandsAlerts commandsDialogs(dialogs, desktop);
    platform::linux_impl::LocalFileManager files;
    platform::linux_impl::DetachedProcessStarter processes;
    std::error_code noLink;
    platform::linux_impl::AutostartLoginItem loginItem(bundle ? bundle->executable()
                                                              : std::filesystem::read_symlink("/proc/self/exe", noLink));
    platform::linux_impl::LibarchiveExtractor archives;
    platform::linux_impl::RenameFolderExchange folders;

    platform::linux_impl::FileCrashReportFolder crashFolder(crashReports);
    platform::linux_impl::ProcSystemCounters counters;
    platform::linux_impl::ChildProcessTool samplingTools(1);
    platform::linux_impl::SocketTcpReachability sockets;
    // The connectivity probe's requests never share a connection with the application's own.
    platform::linux_impl::CurlHttpClient probeHttp;

    shell::AppDelegate::Platform services{application, dialogs, webViews, http, secrets,
                                          commandsDialogs, archives, folders, openInDefaultApplication};
    services.files = &files;
    services.processes = &processes;
    services.loginItem = &loginItem;
    if (bundle) services.bundle = bundle->folder();
    services.log = logToJournal;
    if (bundle) services.integrateWithDesktop = [bundle = *bundle] { refreshDesktopIntegration(bundle); };
    services.desktop = &desktop;
    services.networkMonitor = [] { return std::make_unique<platform::linux_impl::GioNetworkPathMonitor>(); };
    services.diagnostics = {.crashReports = &crashFolder,
                            .counters = &counters,
                            .tools = &samplingTools,
                            .sockets = &sockets,
                            .http = &probeHttp};
    // Made with the voice registry, when a page first dictates; each recorder gets its own path
    // monitor and HTTP session.
    // The clip encoder is the bundle's module, loaded with the first clip.
    const auto encoderModule = platform::linux_impl::LoadableClipEncoder::moduleBeside(
        bundle ? bundle->executable() : std::filesystem::read_symlink("/proc/self/exe"));
    services.voice = [encoderModule] {
        voice::VoiceRecorders::Services voice;
        voice.platform = std::make_shared<platform::LinuxMicrophone>();
        voice.audio = std::make_shared<platform::PulseAudioSystem>();
        voice.encoder = std::make_shared<platform::linux_impl::LoadableClipEncoder>(encoderModule);
        voice.pathMonitor = [] { return std::make_unique<platform::linux_impl::GioNetworkPathMonitor>(); };
        voice.session = [] { return std::make_shared<platform::linux_impl::CurlHttpClient>(); };
        return voice;
    };
    auto delegate = shell::AppDelegate::create(defaults, services);
    int status = application.run();
    delegate.reset();
    base::setMainLoop(nullptr);
    return status;
}
