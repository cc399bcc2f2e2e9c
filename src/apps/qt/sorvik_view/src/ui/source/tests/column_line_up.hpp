#pragma once
// A check shared by the Sources tab's tests and the window's fit test: the
// columns of a device card's row stand exactly above those of a math row.

#include <string>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPoint>
#include <QToolButton>
#include <QWidget>

#include <gtest/gtest.h>

#include "sorvik/view/ui/alias_line_edit.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "sorvik/view/ui/source_card.hpp"

namespace sorvik::view::test {

// Where a cell stands across `page`: its left and right edges.
inline std::pair<int, int> span_in(const QWidget* page, const QWidget* w) {
    const int left = w->mapTo(page, QPoint(0, 0)).x();
    return {left, left + w->width()};
}

inline void expect_columns_line_up(const QWidget* page, const ui::channel_row& device,
                                   const ui::math_card::math_row& math, const std::string& how) {
    const std::pair<const QWidget*, const QWidget*> columns[] = {
        {device.id_label, math.id_label},         {device.value_label, math.current_label},
        {device.minimum_label, math.min_label},   {device.maximum_label, math.max_label},
        {device.reset_button, math.reset_button}, {device.unit_box, math.unit_combo},
        {device.alias_editor, math.alias_edit},   {device.bigview_box, math.bigview_check},
        {device.graph_box, math.graph_check},
    };
    int column = 0;
    for (const auto& [a, b] : columns) {
        EXPECT_EQ(span_in(page, a), span_in(page, b)) << how << ", column " << column;
        ++column;
    }
}

}  // namespace sorvik::view::test
