/*
 * Offers a dragged file to other applications as a URI list, even while the file is still being
 * fetched. The provider and the task's completion meet in a shared state: a write that comes early
 * is parked there, and the completion answers it; a later write is answered at once. Each write is
 * a GTask that ends with either the text written or an error. This relies on the provider and the
 * completion running on the same thread, as the state has no lock.
 */
#include "platform/gtk/GtkFileDragContent.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::gtk {

namespace {

constexpr const char* uriList = "text/uri-list";

// What the provider and the task's completion share; the completion may outlive the provider.
struct DragState {
    // Done with no file means that fetching failed; not done means that writes have to wait.
    bool done = false;
    std::optional<std::filesystem::path> file;
    std::vector<GTask*> waiting;  // writes asked for before the file was there
};

// Finishes one write and gives up the caller's reference to the task, so the task must not be used
// afterwards.
void answer(GTask* task, const DragState& state) {
    auto* stream = G_OUTPUT_STREAM(g_task_get_task_data(task));
    if (!state.file) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "The dragged image could not be fetched.");
    } else {
        GFile* location = g_file_new_for_path(state.file->c_str());
        char* uri = g_file_get_uri(location);
        // The format ends every line with CR and LF, even when there is a single address.
        const std::string text = std::string(uri) + "\r\n";
        g_free(uri);
        g_object_unref(location);
        GError* error = nullptr;
        // This writes synchronously and returns once all bytes are accepted, the write is
        // cancelled or an error occurs.
        if (g_output_stream_write_all(stream, text.data(), text.size(), nullptr, g_task_get_cancellable(task), &error)) {
            g_task_return_boolean(task, TRUE);
        } else {
            // The task takes ownership of the error, so it is not freed here.
            g_task_return_error(task, error);
        }
    }
    g_object_unref(task);
}

}  // namespace

}  // namespace platform::gtk

struct QuillonFileDragContent {
    GdkContentProvider parent;
    // GObject allocates this struct as zeroed memory and runs no C++ constructors or destructors.
    // The shared pointer is therefore held through a plain pointer, created in the init function
    // and deleted in finalize.
    std::shared_ptr<platform::gtk::DragState>* state;
};

struct QuillonFileDragContentClass {
    GdkContentProviderClass parent;
};

G_DEFINE_TYPE(QuillonFileDragContent, quillon_file_drag_content, GDK_TYPE_CONTENT_PROVIDER)

static void quillon_file_drag_content_init(QuillonFileDragContent* self) {
    self->state = new std::shared_ptr<platform::gtk::DragState>(std::make_shared<platform::gtk::DragState>());
}

static void fileDragContentFinalize(GObject* object) {
    auto* self = reinterpret_cast<QuillonFileDragContent*>(object);
    delete self->state;
    // The parent's finalize comes last, since it goes on to release the object itself.
    G_OBJECT_CLASS(quillon_file_drag_content_parent_class)->finalize(object);
}

static GdkContentFormats* fileDragContentFormats(GdkContentProvider*) {
    const char* types[] = {platform::gtk::uriList};
    return gdk_content_formats_new(types, 1);
}

static void fileDragContentWrite(GdkContentProvider* provider, const char* mimeType, GOutputStream* stream, int,
                                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    auto* self = reinterpret_cast<QuillonFileDragContent*>(provider);
    GTask* task = g_task_new(provider, cancellable, callback, data);
    // The task holds its own reference to the stream, because the write may happen long after this
    // call has returned.
    g_task_set_task_data(task, g_object_ref(stream), g_object_unref);
    if (g_strcmp0(mimeType, platform::gtk::uriList) != 0) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Only a file list is offered.");
        g_object_unref(task);
        return;
    }
    auto& state = **self->state;
    if (state.done) {
        platform::gtk::answer(task, state);
    } else {
        // The task keeps the provider alive until the file is there.
        state.waiting.push_back(task);
    }
}

static gboolean fileDragContentWriteFinish(GdkContentProvider*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
}

// Refusing a value here is what keeps the file from being read directly inside this process.
static gboolean fileDragContentValue(GdkContentProvider*, GValue*, GError** error) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "The image is for other applications only.");
    return FALSE;
}

static void quillon_file_drag_content_class_init(QuillonFileDragContentClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = fileDragContentFinalize;
    auto* provider = GDK_CONTENT_PROVIDER_CLASS(klass);
    provider->ref_formats = fileDragContentFormats;
    provider->write_mime_type_async = fileDragContentWrite;
    provider->write_mime_type_finish = fileDragContentWriteFinish;
    provider->get_value = fileDragContentValue;
}

namespace platform::gtk {

GdkContentProvider* newFileDragContent(base::Task<std::filesystem::path> file) {
    auto* self = static_cast<QuillonFileDragContent*>(g_object_new(quillon_file_drag_content_get_type(), nullptr));
    // The completion holds the state weakly, so a slow fetch doesn't keep it alive after the drag
    // is over; the result is then dropped. A waiting write is never lost this way, as its task
    // holds the provider and the provider owns the state.
    std::weak_ptr<DragState> weak = *self->state;
    file.onDone([file, weak] {
        auto state = weak.lock();
        if (!state) return;
        state->done = true;
        if (!file.failed()) state->file = file.get();
        // The result is recorded before anyone is answered, so a write arriving meanwhile is
        // served directly. Emptying the list first means the loop runs over a list that nothing
        // else can change.
        for (GTask* task : std::exchange(state->waiting, {})) answer(task, *state);
    });
    return GDK_CONTENT_PROVIDER(self);
}

}  // namespace platform::gtk
