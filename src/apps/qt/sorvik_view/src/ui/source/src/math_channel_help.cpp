#include "sorvik/view/ui/math_channel_help.hpp"

#include <QCoreApplication>
#include <QDialog>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/fonts.hpp"

namespace sorvik::view::ui {

namespace {

// %1 code background, %2 value font family; every other percent sign is text.
const char* const page = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<style>
body { font-family: 'Overpass', sans-serif; font-size: 13px; margin: 12px; }
h1 { font-size: 16px; }
h2 { font-size: 14px; margin-top: 14px; }
code, pre { background: %1; border-radius: 3px; padding: 1px 4px; font-family: '%2', monospace; }
pre { display: block; padding: 6px 10px; }
ul { margin: 4px 0; padding-left: 20px; }
</style></head><body>
<h1>Math Channel Reference</h1>
<p>A math channel computes a new value from the readings of your sensors each time new readings arrive.</p>

<h2>Operators</h2>
<ul>
<li>Addition (<code>+</code>)</li>
<li>Subtraction (<code>-</code>)</li>
<li>Multiplication (<code>*</code>)</li>
<li>Division (<code>/</code>)</li>
<li>Modulo (%)</li>
</ul>

<h2>Constants</h2>
<p>Any numeric constant or static expression may be entered, for example <code>3 / 4</code>.</p>

<h2>Sensor channels</h2>
<p>A channel is referenced as <code>[SERIAL:ID]</code>, where SERIAL is the serial number of the sensor and ID
is the channel id shown in the Source ID column of the Sources tab.</p>
<pre>[E01234:00] + 0.5</pre>
<p>adds an offset of 0.5 to channel 00 of sensor E01234.</p>
<pre>[E01234:00] + 1.3 * [E01234:02]</pre>
<p>mixes several channels; they may belong to different sensors.</p>

<h2>Uncalibrated data</h2>
<p>For sensors with 3-point calibration the suffix <code>_nc</code> reads the raw, uncalibrated value even while
the calibration is active:</p>
<pre>[E01234:01_nc]</pre>
<p>The difference between the calibrated and the uncalibrated value:</p>
<pre>[E01234:01] - [E01234:01_nc]</pre>

<h2>Advanced: JavaScript expressions (Qt QJSEngine)</h2>
<p>Expressions are evaluated by the application's JavaScript engine, and the whole <code>Math</code> object is
available, among others:</p>
<ul>
<li><code>Math.abs(x)</code> &ndash; absolute value</li>
<li><code>Math.sqrt(x)</code> &ndash; square root</li>
<li><code>Math.pow(x, y)</code> &ndash; x to the power of y</li>
<li><code>Math.log(x)</code> &ndash; natural logarithm</li>
<li><code>Math.log10(x)</code> &ndash; base-10 logarithm</li>
<li><code>Math.exp(x)</code> &ndash; e to the power of x</li>
<li><code>Math.sin(x)</code>, <code>Math.cos(x)</code>, <code>Math.tan(x)</code> &ndash; trigonometry, in radians</li>
<li><code>Math.asin(x)</code>, <code>Math.acos(x)</code>, <code>Math.atan(x)</code> &ndash; inverse trigonometry</li>
<li><code>Math.atan2(y, x)</code> &ndash; angle of the point (x, y)</li>
<li><code>Math.min(a, b, ...)</code>, <code>Math.max(a, b, ...)</code> &ndash; smallest and largest argument</li>
<li><code>Math.round(x)</code>, <code>Math.floor(x)</code>, <code>Math.ceil(x)</code> &ndash; rounding</li>
<li><code>Math.PI</code> &ndash; about 3.14159</li>
<li><code>Math.E</code> &ndash; about 2.71828</li>
</ul>
<p>A conditional expression (1 above 10, else 0):</p>
<pre>[E01234:01] &gt; 10 ? 1 : 0</pre>
<p>The highest of three measurements:</p>
<pre>Math.max([E01234:00], [E01234:01], [E01234:02])</pre>
<p>Celsius to Fahrenheit:</p>
<pre>[E01234:00] * 9 / 5 + 32</pre>

<h2>Units</h2>
<p>Choose the output unit (°C, K, %, ppm, ...) in the drop-down of the Unit column, where the units are grouped
by category (Temperature, Pressure, ...). The unit of a math channel does not follow the sensor unit choices of
the Configuration tab, but changing a sensor's unit does change the number fed into the expressions.</p>
</body></html>
)html";

}  // namespace

QString math_channel_help_html(const QPalette& palette, const core::theme* theme) {
    const QColor background = theme ? theme->code_block_bg(palette) : QColor(0xee, 0xee, 0xee);
    // Both placeholders in one pass, so a percent sign in a value is never read again.
    return QString::fromUtf8(page).arg(background.name(), mono_font_family);
}

QDialog* make_math_channel_help(QWidget* parent, const core::theme* theme) {
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(QCoreApplication::translate("sorvik::view::ui::math_card", "Math Channel Help"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->resize(640, 560);
    auto* layout = new QVBoxLayout(dialog);
    auto* browser = new QTextBrowser(dialog);
    browser->setOpenExternalLinks(true);
    browser->setAccessibleName(dialog->windowTitle());
    browser->setHtml(math_channel_help_html(dialog->palette(), theme));
    layout->addWidget(browser);
    auto* close = new QPushButton(QCoreApplication::translate("sorvik::view::ui::math_card", "Close"), dialog);
    layout->addWidget(close, 0, Qt::AlignRight);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    return dialog;
}

void show_math_channel_help(QWidget* parent, const core::theme* theme) {
    make_math_channel_help(parent, theme)->exec();
}

}  // namespace sorvik::view::ui
