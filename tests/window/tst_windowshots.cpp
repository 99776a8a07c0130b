#include "tests/journal/journalrig.h"
#include "tests/support/testpaths.h"
#include "tests/support/xserver.h"

#include <QAbstractScrollArea>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QTableView>
#include <QtTest>

#include <algorithm>
#include <cstdio>

using tb::test::JournalRig;
using tb::test::makeRecording;

namespace {

// A common laptop screen; the test also runs at 1.5 times (QT_SCALE_FACTOR).
constexpr QSize kScreen(1366, 768);
constexpr int kShownTimeoutMs = 15000;
// The sizes the window manager gets, as scripts/make-icon.py draws them.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

// Where a widget must fit: its window, or the page of the scroll area it is
// on (the page scrolls; the window holds the scroll area). Null for what is
// not ours to check: the cells and parts of item and text views, the parts of
// Qt's compound widgets.
const QWidget* container(const QWidget* widget, const QWidget* window)
{
    if (widget->objectName().startsWith(QLatin1String("qt_")))
        return nullptr;
    for (const QWidget* up = widget->parentWidget(); up && up != window; up = up->parentWidget()) {
        const auto* area = qobject_cast<const QAbstractScrollArea*>(up);
        if (!area)
            continue;
        const auto* scroll = qobject_cast<const QScrollArea*>(area);
        if (!scroll || widget == scroll->widget() || !scroll->widget()->isAncestorOf(widget))
            return nullptr;
        return scroll->widget();
    }
    return window;
}

QString describe(const QWidget* widget)
{
    const QString name = widget->objectName().isEmpty()
                             ? QString::fromLatin1(widget->metaObject()->className())
                             : widget->objectName();
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return name + QStringLiteral(" «") + label->text() + QStringLiteral("»");
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return name + QStringLiteral(" «") + button->text() + QStringLiteral("»");
    return name;
}

// What the user could not see of a window: the window past the screen's
// edge, a widget past the window's, a widget squeezed below the least size
// its contents need, a label narrower than its text.
QStringList cutOff(QWidget* window)
{
    QStringList faults;
    const QRect screen = window->screen()->availableGeometry();
    if (!screen.contains(window->frameGeometry()))
        faults << QStringLiteral("window %1 beyond the screen %2")
                      .arg(QDebug::toString(window->frameGeometry()), QDebug::toString(screen));
    const QList<QWidget*> children = window->findChildren<QWidget*>();
    for (QWidget* widget : children) {
        if (widget->window() != window || !widget->isVisibleTo(window))
            continue;
        const QWidget* fits = container(widget, window);
        if (!fits)
            continue;
        const QRect rect(widget->mapTo(fits, QPoint(0, 0)), widget->size());
        if (!fits->rect().contains(rect))
            faults << describe(widget) + QStringLiteral(" beyond ") + describe(fits) +
                          QStringLiteral(": ") + QDebug::toString(rect);
        const QSize least = widget->minimumSizeHint();
        const QSizePolicy policy = widget->sizePolicy();
        if (least.isValid() && policy.horizontalPolicy() != QSizePolicy::Ignored &&
            policy.verticalPolicy() != QSizePolicy::Ignored &&
            (widget->width() < least.width() || widget->height() < least.height()))
            faults << describe(widget) +
                          QStringLiteral(" squeezed to %1 below %2")
                              .arg(QDebug::toString(widget->size()), QDebug::toString(least));
        const auto* label = qobject_cast<const QLabel*>(widget);
        if (label && !label->text().isEmpty() && label->textFormat() != Qt::RichText &&
            !Qt::mightBeRichText(label->text())) {
            const QRect room = label->contentsRect();
            const QRect needed = label->fontMetrics().boundingRect(
                room, int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0),
                QString(label->text()).remove(QLatin1Char('&')));
            if (needed.width() > room.width() || needed.height() > room.height())
                faults << describe(widget) + QStringLiteral(" clipped: needs %1 in %2")
                                                 .arg(QDebug::toString(needed.size()),
                                                      QDebug::toString(room.size()));
        }
    }
    return faults;
}

} // namespace

// Every window of the program on a real X server at 1366×768, at 1× and (in
// its second registration) at 1.5×: nothing is cut off. The screenshots are
// kept in the test's folder, or in TEMBREL_TEST_SHOTS when that is set.
class WindowShotsTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<JournalRig> rig;
    QString shots;

    QString scaleName() const
    {
        const QByteArray factor = qgetenv("QT_SCALE_FACTOR");
        return factor.isEmpty() ? QStringLiteral("1x") : QString::fromLatin1(factor) + u'x';
    }

    bool show(QWidget* window, const QString& name)
    {
        if (!window->isVisible())
            window->show();
        window->raise();
        if (!QTest::qWaitForWindowExposed(window, kShownTimeoutMs))
            return false;
        // Layouts settle in posted events after the window is shown.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const QString file =
            QDir(shots).filePath(name + QLatin1Char('-') + scaleName() + QStringLiteral(".png"));
        return window->grab().save(file);
    }

    QString xprop(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral("xprop"), arguments);
        if (!process.waitForFinished(kShownTimeoutMs))
            return {};
        return QString::fromUtf8(process.readAllStandardOutput());
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tembrel"));
        QCoreApplication::setApplicationName(QStringLiteral("Tembrel"));
        shots = qEnvironmentVariable("TEMBREL_TEST_SHOTS",
                                     QDir(tb::test::testRoot()).filePath(QStringLiteral("shots")));
        QVERIFY(QDir().mkpath(shots));
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        // Should anything still try the network, it reaches a port where nothing listens.
        qputenv("http_proxy", "http://127.0.0.1:9");
        qputenv("https_proxy", "http://127.0.0.1:9");
        const QDateTime started = QDateTime::currentDateTimeUtc().addSecs(-3600);
        QList<tb::Recording> rows;
        rows << makeRecording(QStringLiteral("Еженедельная планёрка отдела продаж и маркетинга"),
                              QStringLiteral("/calls/a.opus"), QStringLiteral("opus"),
                              QStringLiteral("ready"), started, 3'725'000);
        rows << makeRecording(QStringLiteral("Созвон"), QStringLiteral("/calls/b.mp3"),
                              QStringLiteral("mp3"), QStringLiteral("failed"),
                              started.addSecs(-86400), 61'000);
        rig = std::make_unique<JournalRig>(QStringLiteral("shots"), rows);
        rig->open();
    }

    void cleanupTestCase() { rig.reset(); }

    // The window manager gets every drawn size of the icon.
    void windowIcon()
    {
        QVERIFY(show(rig->window(), QStringLiteral("main")));
        const QString out = xprop({QStringLiteral("-id"), QString::number(rig->window()->winId()),
                                   QStringLiteral("-len"), QStringLiteral("100000000"),
                                   QStringLiteral("_NET_WM_ICON")});
        QSet<int> sizes;
        const QRegularExpression icon(QStringLiteral("Icon \\((\\d+) x (\\d+)\\)"));
        for (auto match = icon.globalMatch(out); match.hasNext();) {
            const QRegularExpressionMatch next = match.next();
            QCOMPARE(next.captured(1), next.captured(2));
            sizes << next.captured(1).toInt();
        }
        // At a scale factor each is drawn at that many device pixels, up to
        // the largest drawing there is.
        const qreal scale = rig->window()->devicePixelRatio();
        for (const int size : kIconSizes)
            QVERIFY2(sizes.contains(std::min(qRound(size * scale), kIconSizes[8])),
                     qPrintable(QString::number(size) + u' ' + out.left(200)));
    }

    void nothingCutOff_data()
    {
        QTest::addColumn<QString>("window");
        QTest::newRow("main") << QString();
        QTest::newRow("journal") << QStringLiteral("journalWindow");
        QTest::newRow("settings") << QStringLiteral("settingsDialog");
        QTest::newRow("updates") << QStringLiteral("updateDialog");
    }

    void nothingCutOff()
    {
        QFETCH(QString, window);
        QWidget* shown = rig->window();
        if (!window.isEmpty()) {
            if (window == QLatin1String("updateDialog")) {
                // Opened the way the notice of an update does, without a check:
                // no test reaches the update server.
                rig->named(QStringLiteral("updateNotice"))->click();
            }
            shown = rig->window()->findChild<QWidget*>(window);
        }
        QVERIFY2(shown, qPrintable(window));
        QVERIFY(show(shown, QString::fromLatin1(QTest::currentDataTag())));
        const QStringList faults = cutOff(shown);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    }

    // The journal is laid out for the screen it opens on.
    void journalFitsTheScreen()
    {
        QWidget* journal = rig->journal();
        const QSize room = journal->screen()->availableSize();
        QVERIFY(journal->width() <= room.width() * 0.9 + 1);
        QVERIFY(journal->height() <= room.height() * 0.9 + 1);
        QVERIFY(journal->minimumWidth() <= journal->width());
        QVERIFY(journal->minimumHeight() <= journal->height());
    }
};

int main(int argc, char** argv)
{
    tb::test::XServer server(kScreen);
    QString error;
    if (!server.start(error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    qputenv("DISPLAY", server.display());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    WindowShotsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowshots.moc"
