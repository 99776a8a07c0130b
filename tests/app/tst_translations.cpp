#include "app/translations.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

// Qt's own texts in Russian once the program's start-up has loaded them.
class TranslationsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QStringList loaded = tb::installQtTranslations();
        QVERIFY2(loaded.contains(QStringLiteral("qtbase_ru")), qPrintable(loaded.join(u' ')));
        // Loading again adds nothing.
        const qsizetype translators =
            QCoreApplication::instance()->findChildren<QTranslator*>().size();
        QCOMPARE(tb::installQtTranslations(), loaded);
        QCOMPARE(QCoreApplication::instance()->findChildren<QTranslator*>().size(), translators);
    }

    void messageBoxButtons_data()
    {
        QTest::addColumn<QMessageBox::StandardButton>("button");
        QTest::addColumn<QString>("text");
        QTest::newRow("Yes") << QMessageBox::Yes << QStringLiteral("Да");
        QTest::newRow("No") << QMessageBox::No << QStringLiteral("Нет");
        QTest::newRow("Cancel") << QMessageBox::Cancel << QStringLiteral("Отмена");
        QTest::newRow("Save") << QMessageBox::Save << QStringLiteral("Сохранить");
    }

    void messageBoxButtons()
    {
        QFETCH(QMessageBox::StandardButton, button);
        QFETCH(QString, text);
        QMessageBox box(QMessageBox::Question, QStringLiteral("Tembrel"), QStringLiteral("?"),
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel |
                            QMessageBox::Save);
        QAbstractButton* shown = box.button(button);
        QVERIFY(shown);
        QCOMPARE(shown->text().remove(u'&'), text);
    }
};

QTEST_MAIN(TranslationsTest)
#include "tst_translations.moc"
