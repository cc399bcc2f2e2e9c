#pragma once
// Every tab of the main window, for the window and the harness.

#include "sorvik/view/ui/about_panel.hpp"
#include "sorvik/view/ui/big_view.hpp"
#include "sorvik/view/ui/config_panel.hpp"
#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "sorvik/view/ui/network_panel.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/test_panel.hpp"
