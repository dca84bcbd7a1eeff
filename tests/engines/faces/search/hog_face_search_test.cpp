// The HOG search on the installed models and the shared photos.
#include "engines/faces/search/hog_face_search.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engines/faces/model/face_models.h"
#include "engines/faces/search/upright_image.h"
#include "tests/engines/faces/gray_picture.h"
#include "tests/engines/faces/model_files.h"
#include "tests/support/process.h"

namespace {

using engines::faces::HogFaceSearch;
using engines::faces::HogSearchSettings;
using engines::faces::ScoredWindow;

// The vectorised filters give dlib's saliency bit for bit: the same windows with the same
// scores, on every level of the fine and the coarse pyramid, in photos with one face,
// several and none, at full size and halved (a width that leaves columns over at the
// right of the vectors).
TEST(HogFaceSearch, VectorFiltersFindWhatDlibsFiltersFind) {
    auto models = engines::faces::loadFaceModels(platform_faces_test::modelFiles());
    ASSERT_TRUE(models) << models.failure();
    for (const bool coarse : {false, true}) {
        HogSearchSettings plain{5, coarse, -1, false};
        HogSearchSettings vector = plain;
        vector.vectorFilters = true;
        const HogFaceSearch reference((*models)->view().detector, plain);
        const HogFaceSearch fast((*models)->view().detector, vector);
        for (const std::string name : {"portrait.jpg", "group.jpg", "no-face-dogs.jpg"}) {
            const auto photo =
                platform_faces_test::decodeGray(test_support::fixturePath("faces/" + name));
            ASSERT_TRUE(photo) << name;
            for (const int factor : {2, 3}) {
                const auto picture = engines::faces::reducedImage(photo->view(), factor);
                const std::vector<ScoredWindow> expected = reference.find(picture.view);
                const std::vector<ScoredWindow> found = fast.find(picture.view);
                ASSERT_EQ(found.size(), expected.size()) << name << " / " << factor;
                for (std::size_t i = 0; i < found.size(); ++i) {
                    EXPECT_EQ(found[i].left, expected[i].left) << name;
                    EXPECT_EQ(found[i].top, expected[i].top) << name;
                    EXPECT_EQ(found[i].right, expected[i].right) << name;
                    EXPECT_EQ(found[i].bottom, expected[i].bottom) << name;
                    EXPECT_EQ(found[i].score, expected[i].score) << name;
                }
            }
        }
    }
}

}  // namespace
