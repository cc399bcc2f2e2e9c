# The widgets of the Graph View tab: the panel (its plot and intake, controls, curves, legend, axes and
# export), the plot's navigation, the curve painter, axis tickers, focus frame, legend overlay and line
# style dialog.
add_library(sorvik_view_graph STATIC
  include/sorvik/view/ui/graph/axis_tickers.hpp
  include/sorvik/view/ui/graph/curve_painter.hpp
  include/sorvik/view/ui/graph/focus_frame.hpp
  include/sorvik/view/ui/graph/image_plot.hpp
  include/sorvik/view/ui/graph/panel.hpp
  include/sorvik/view/ui/graph/plot_navigation.hpp
  include/sorvik/view/ui/legend_overlay.hpp
  include/sorvik/view/ui/line_style_dialog.hpp
  src/math_serial.hpp
  src/axis_tickers.cpp
  src/curve_painter.cpp
  src/focus_frame.cpp
  src/image_plot.cpp
  src/legend_overlay.cpp
  src/line_style_dialog.cpp
  src/panel.cpp
  src/panel_axes.cpp
  src/panel_controls.cpp
  src/panel_curves.cpp
  src/panel_export.cpp
  src/panel_intake.cpp
  src/panel_legend.cpp
  src/panel_navigation.cpp
  src/plot_navigation.cpp
)
add_library(sorvik::view_graph ALIAS sorvik_view_graph)
target_include_directories(sorvik_view_graph PUBLIC include)
target_link_libraries(sorvik_view_graph
  PUBLIC sorvik::view_graph_data sorvik::view_core Qt6::Widgets
  PRIVATE sorvik::view_settings sorvik::view_theme sorvik::view_widgets sorvik::common
          Qt6::Concurrent QCustomPlotQt6::QCustomPlotQt6)
sorvik_target_defaults(sorvik_view_graph)
