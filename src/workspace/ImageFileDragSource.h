#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/Task.h"
#include "base/Url.h"
#include "platform/HttpClient.h"
#include "workspace/DraggableImage.h"

namespace workspace {

// Fetches an image a page described into a private file of its own when the user drags it out of
// the page, for the drop target to take: from the image's stack only, following a redirect only
// to https on the same host and port without a user or password. A failure fails the file with the
// message for the user (domain "TernHollowImageDrag", code 1). Main thread only.
class ImageFileDragSource {
public:
    static constexpr const char* errorDomain = "TernHollowImageDrag";
    static constexpr const char* expiredMessage = "The image link expired. Hover the image again and retry.";
    static constexpr base::Seconds requestTimeout{30};
    static constexpr base::Seconds resourceTimeout{120};
    static constexpr int maxRedirects = 10;
    // Files of earlier drags older than this are removed when a new drag starts.
    static constexpr base::Seconds keepFiles{3600};

    ImageFileDragSource(platform::HttpClient& http, std::filesystem::path folder);

    // The image's file, named as the page asked, in a folder of its own under the private folder.
    base::Task<std::filesystem::path> write(DraggableImage image);

    // Whether the download of `first` may follow a redirect to `next`.
    static bool followsRedirect(const base::Url& first, const base::Url& next);

private:
    void removeOldFiles();

    platform::HttpClient& http_;
    std::filesystem::path folder_;
};

}  // namespace workspace
