#include "engines/faces/search/stock_detector.h"

#include <dlib/image_processing/frontal_face_detector.h>

namespace engines::faces {

void appendStockDetector(PackWriter& out) {
    const dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    const auto& scanner = detector.get_scanner();
    const auto padding = scanner.get_padding();
    out.u32(static_cast<std::uint32_t>(scanner.get_cell_size()));
    out.u32(static_cast<std::uint32_t>(scanner.get_fhog_window_height()));
    out.u32(static_cast<std::uint32_t>(scanner.get_fhog_window_width()));
    out.u32(static_cast<std::uint32_t>(scanner.get_fhog_window_height() - 2 * padding));
    out.u32(static_cast<std::uint32_t>(scanner.get_fhog_window_width() - 2 * padding));
    out.u32(static_cast<std::uint32_t>(scanner.get_min_pyramid_layer_width()));
    out.u32(static_cast<std::uint32_t>(scanner.get_min_pyramid_layer_height()));
    out.f64(detector.get_overlap_tester().get_iou_thresh());
    out.f64(detector.get_overlap_tester().get_percent_covered_thresh());
    out.u32(static_cast<std::uint32_t>(detector.num_detectors()));
    for (unsigned long d = 0; d < detector.num_detectors(); ++d) {
        const auto& processed = detector.get_processed_w(d);
        const auto& bank = processed.get_detect_argument();
        out.f64(processed.w(scanner.get_num_dimensions()));
        out.u32(static_cast<std::uint32_t>(bank.filters.size()));
        out.u32(static_cast<std::uint32_t>(bank.filters[0].nr()));
        out.u32(static_cast<std::uint32_t>(bank.filters[0].nc()));
        for (std::size_t p = 0; p < bank.filters.size(); ++p) {
            const dlib::matrix<float>& filter = bank.filters[p];
            out.append(&filter(0, 0), static_cast<std::size_t>(filter.size()));
            out.u32(static_cast<std::uint32_t>(bank.row_filters[p].size()));
            for (const auto& row : bank.row_filters[p]) {
                out.append(&row(0), static_cast<std::size_t>(row.size()));
            }
            for (const auto& col : bank.col_filters[p]) {
                out.append(&col(0), static_cast<std::size_t>(col.size()));
            }
        }
    }
}

}  // namespace engines::faces
