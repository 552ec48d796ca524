/*
 * Switches the form between its two languages by walking one table and putting each entry's text
 * on the widget it names. An entry reaches its target by tab index or, failing that, by object
 * name, so the table has to match the names the form gives its widgets. Applying a set again is
 * harmless, as each entry overwrites the text of its own target.
 */
#include "captions.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QTabWidget>

namespace velquist {

const QVector<Caption> &captionTable() {
    // Built on the first call and shared by later ones, so the returned reference stays valid
    // until the program ends.
    static const QVector<Caption> table = {
        {0, nullptr, "参数修改", "Parameter modification"},
        {1, nullptr, "设备信息", "Device info"},
        {2, nullptr, "双bank升级", "Upgrade two bank"},
        {3, nullptr, "获取数据", "GetDate"},
        {-1, "label", "BT地址:", "BTAddress:"},
        {-1, "label_2", "BT名称:", "BTName:"},
        {-1, "label_3", "BLE地址:", "BLEAddress:"},
        {-1, "label_12", "BLE名称:", "BLEName:"},
        {-1, "label_13", "滚码:", "SN:"},
        {-1, "checkBox", "自增", "Addself"},
        {-1, "checkBox_2", "自增", "Addself"},
        {-1, "checkBox_3", "自增", "Addself"},
        {-1, "checkBox_4", "自增", "Addself"},
        {-1, "checkBox_5", "自增", "Addself"},
        {-1, "pushButton", "烧写", "Write"},
        {-1, "pushButton_2", "烧写", "Write"},
        {-1, "pushButton_3", "烧写", "Write"},
        {-1, "pushButton_4", "烧写", "Write"},
        {-1, "pushButton_5", "烧写", "Write"},
        {-1, "pushButton_6", "烧写", "Write"},
        {-1, "pushButton_7", "导入ZKA包", "ImportZKA"},
        {-1, "pushButton_8", "烧写", "Write"},
        {-1, "pushButton_9", "获取二维码", "GetQrcode"},
        {-1, "pushButton_10", "加载", "Import"},
        {-1, "groupBox", "设备信息", "Device Info"},
        {-1, "label_14",
         "Tips：\n 1.确保参数修改有烧录过自定义数据(SN) \n 2.获取的数据是ini文件中的偏移地址.",
         "Tips: \n 1.Ensure that custom data (SN) has been burned \n during parameter "
         "modification. "
         "\n 2.The obtained data is the offset address \n in the ini file."},
    };
    return table;
}

void applyCaptionSet(QTabWidget *tabs, bool english) {
    for (const Caption &caption : captionTable()) {
        const QString text = QString::fromUtf8(english ? caption.english : caption.chinese);
        if (caption.tabIndex >= 0) {
            tabs->setTabText(caption.tabIndex, text);
            continue;
        }
        // The search goes through nested children too, so a widget on any page is found. A name
        // with no match gives null, which each cast passes on as null, and the entry is skipped
        // without a message. Check boxes and push buttons both take the button branch.
        QWidget *target = tabs->findChild<QWidget *>(QLatin1String(caption.objectName));
        if (auto *label = qobject_cast<QLabel *>(target))
            label->setText(text);
        else if (auto *button = qobject_cast<QAbstractButton *>(target))
            button->setText(text);
        else if (auto *group = qobject_cast<QGroupBox *>(target))
            group->setTitle(text);
    }
}

}  // namespace velquist
