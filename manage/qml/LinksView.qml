import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The short-link manager: header, sign-in prompt, administrator filter, notice, create form, created
// card and the list of link cards. One ListView, so cards stay virtualised; everything else is its
// header and footer. State and texts come from the manager; this file only binds and calls.
ListView {
    id: view
    // In the accessibility tree as the page's scrolled area: what lies outside it is scrolled away.
    Accessible.role: Accessible.List
    Accessible.name: title !== "" ? title : tr("links.title")
    required property var manager
    // The page's own name, as the sidebar calls it; the host page gives it (administrators see the
    // console's own name).
    property string title: ""
    readonly property string lang: manager.locale
    readonly property bool narrow: Window.width <= ManageTheme.narrowWidth
    readonly property real sidePadding: narrow ? 14 : 30
    function tr(key, vars) { return manager.tr(key, vars === undefined ? {} : vars, lang) }

    objectName: "links.view"
    clip: true
    spacing: ManageTheme.spacingM
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}
    model: view.manager.showSignIn ? null : view.manager.links
    bottomMargin: narrow ? 32 : 40
    // Vertical lists place items by y only: the side padding is each item's own x and width.
    readonly property real contentW: width - 2 * sidePadding

    header: ColumnLayout {
        x: view.sidePadding
        width: view.contentW
        spacing: ManageTheme.spacingM

        Item { Layout.preferredHeight: view.narrow ? 18 - ManageTheme.spacingM : 26 - ManageTheme.spacingM }

        // Title, badges, subtitle, plan and quota, Refresh and New link.
        Flow {
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageLabel {
                objectName: "links.title"
                width: Math.min(implicitWidth, parent.width)
                text: view.title !== "" ? view.title : view.tr("links.title")
                font.pixelSize: ManageTheme.titleFont
                font.weight: Font.DemiBold
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            ManageBadge {
                visible: view.manager.adminMode
                text: view.tr("admin.badge")
                tone: "warning"
                maxWidth: parent.width
            }
            ManageBadge {
                visible: view.manager.adminMode
                text: view.manager.scopeText
                maxWidth: parent.width
            }
        }
        ManageLabel {
            Layout.fillWidth: true
            text: view.tr("links.subtitle")
            color: ManageTheme.dimText
        }
        Flow {
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            visible: view.manager.signedIn
            ManageBadge {
                objectName: "links.plan"
                visible: view.manager.meLoaded && view.manager.planText !== ""
                text: view.manager.planText
                tone: "ok"
                maxWidth: parent.width
            }
            ManageLabel {
                objectName: "links.quota"
                visible: view.manager.meLoaded && text !== ""
                width: Math.min(implicitWidth, parent.width)
                text: view.manager.quotaText
                color: ManageTheme.dimText
                font.pixelSize: ManageTheme.smallFont
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            visible: view.manager.signedIn
            ManageButton {
                objectName: "links.refresh"
                text: view.tr("common.refresh")
                enabled: !view.manager.loadingList && !view.manager.meLoading
                onClicked: view.manager.refresh()
            }
            ManageButton {
                objectName: "links.new"
                visible: !view.manager.adminMode && !view.manager.showSignIn
                kind: view.manager.showCreate ? "selected" : "primary"
                text: view.tr("links.new")
                onClicked: view.manager.toggleCreate()
            }
        }

        // Sign-in prompt instead of everything else.
        Rectangle {
            objectName: "links.signIn"
            visible: view.manager.showSignIn
            Layout.fillWidth: true
            implicitHeight: signInColumn.implicitHeight + 2 * ManageTheme.spacingL
            radius: ManageTheme.radius
            color: ManageTheme.panel
            border.color: ManageTheme.border
            ColumnLayout {
                id: signInColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: ManageTheme.spacingL
                spacing: ManageTheme.spacingS
                ManageLabel {
                    Layout.fillWidth: true
                    text: view.tr("login.title")
                    font.pixelSize: ManageTheme.headingFont
                    font.weight: Font.DemiBold
                }
                ManageLabel {
                    Layout.fillWidth: true
                    text: view.tr("links.loginRequired")
                    color: ManageTheme.dimText
                }
                ManageButton {
                    objectName: "links.signInButton"
                    kind: "primary"
                    text: view.tr("common.login")
                    onClicked: view.manager.signIn()
                }
            }
        }

        // Administrator filter.
        ColumnLayout {
            visible: view.manager.adminMode && !view.manager.showSignIn
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageLabel {
                Layout.fillWidth: true
                text: view.tr("links.adminHint")
                color: ManageTheme.dimText
                font.pixelSize: ManageTheme.smallFont
            }
            Flow {
                Layout.fillWidth: true
                spacing: ManageTheme.spacingS
                ManageField {
                    objectName: "links.adminUid"
                    width: Math.min(parent.width, 360)
                    label: view.tr("admin.uid")
                    placeholder: view.tr("admin.uidPlaceholder")
                    inputMethodHints: Qt.ImhDigitsOnly
                    text: view.manager.adminUidInput
                    input.onTextEdited: view.manager.adminUidInput = input.text
                    onAccepted: view.manager.applyAdminUid()
                }
                ManageButton {
                    objectName: "links.adminApply"
                    text: view.tr("admin.uidApply")
                    onClicked: view.manager.applyAdminUid()
                }
                ManageButton {
                    objectName: "links.adminClear"
                    visible: view.manager.adminUid !== ""
                    text: view.tr("admin.uidClear")
                    onClicked: view.manager.clearAdminUid()
                }
            }
        }

        // Notice.
        Rectangle {
            objectName: "links.notice"
            visible: !view.manager.showSignIn && view.manager.noticeText !== ""
            Layout.fillWidth: true
            implicitHeight: noticeLabel.implicitHeight + 2 * ManageTheme.spacingS
            radius: ManageTheme.smallRadius
            color: view.manager.noticeTone === "danger" ? ManageTheme.dangerSoft
                 : view.manager.noticeTone === "warning" ? ManageTheme.warningSoft : ManageTheme.accentSoft
            ManageLabel {
                id: noticeLabel
                anchors.fill: parent
                anchors.margins: ManageTheme.spacingS
                text: view.manager.noticeText
                color: view.manager.noticeTone === "danger" ? ManageTheme.danger
                     : view.manager.noticeTone === "warning" ? ManageTheme.warning : ManageTheme.accent
                Accessible.role: Accessible.AlertMessage
            }
        }

        // Create form.
        Rectangle {
            objectName: "links.createForm"
            visible: view.manager.showCreate && !view.manager.adminMode && !view.manager.showSignIn
            Layout.fillWidth: true
            implicitHeight: createColumn.implicitHeight + 2 * ManageTheme.spacingL
            radius: ManageTheme.radius
            color: ManageTheme.panel
            border.color: ManageTheme.border
            ColumnLayout {
                id: createColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: ManageTheme.spacingL
                spacing: ManageTheme.spacingM
                ManageLabel {
                    Layout.fillWidth: true
                    text: view.tr("links.newTitle")
                    font.pixelSize: ManageTheme.headingFont
                    font.weight: Font.DemiBold
                }
                ManageField {
                    objectName: "links.form.url"
                    Layout.fillWidth: true
                    label: view.tr("links.form.url") + " · " + view.tr("common.required")
                    placeholder: view.tr("links.form.urlPlaceholder")
                    error: view.manager.createFieldErrors.url || ""
                    reserveMessage: true
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                    text: view.manager.createUrl
                    input.onTextEdited: view.manager.createUrl = input.text
                    onAccepted: view.manager.submitCreate()
                }
                Flow {
                    id: pairRow
                    Layout.fillWidth: true
                    spacing: ManageTheme.spacingM
                    readonly property real half: view.narrow ? width : (width - spacing) / 2
                    ManageField {
                        objectName: "links.form.slug"
                        width: pairRow.half
                        label: view.tr("links.form.slug") + " · " + view.tr("common.optional")
                        placeholder: view.tr("links.form.slugPlaceholder")
                        hint: view.tr("links.form.slugHint", { min: view.manager.slugMinLength })
                        error: view.manager.createFieldErrors.slug || ""
                        text: view.manager.createSlug
                        input.onTextEdited: view.manager.createSlug = input.text
                        onAccepted: view.manager.submitCreate()
                    }
                    ManageField {
                        objectName: "links.form.keepDays"
                        width: pairRow.half
                        label: view.tr("links.form.keepDays")
                        // The date the days give, beside the field; the range while they give none.
                        hint: view.manager.createExpiryPreview !== "" ? view.manager.createExpiryPreview
                            : view.tr("links.form.keepDaysHint", { max: view.manager.maxKeepDays, "default": Math.min(30, view.manager.maxKeepDays) })
                        error: view.manager.createFieldErrors.keepDays || ""
                        inputMethodHints: Qt.ImhDigitsOnly
                        text: view.manager.createKeepDays
                        input.onTextEdited: view.manager.createKeepDays = input.text
                        onAccepted: view.manager.submitCreate()
                    }
                }
                ManageField {
                    objectName: "links.form.password"
                    Layout.fillWidth: true
                    label: view.tr("links.form.password") + " · " + view.tr("common.optional")
                    placeholder: view.tr("links.form.passwordPlaceholder")
                    hint: view.manager.passwordHint
                    error: view.manager.createFieldErrors.password || ""
                    echoMode: TextInput.Password
                    revealable: true
                    showText: view.tr("links.form.showPassword")
                    hideText: view.tr("links.form.hidePassword")
                    text: view.manager.createPassword
                    input.onTextEdited: view.manager.createPassword = input.text
                    onAccepted: view.manager.submitCreate()
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: ManageTheme.spacingS
                    ManageButton {
                        objectName: "links.form.submit"
                        kind: "primary"
                        enabled: !view.manager.creating
                        text: view.manager.creating ? view.tr("common.creating") : view.tr("links.form.submit")
                        onClicked: view.manager.submitCreate()
                    }
                    ManageButton {
                        objectName: "links.form.cancel"
                        text: view.tr("common.cancel")
                        onClicked: view.manager.toggleCreate()
                    }
                }
                // Below the buttons, so that they stay under the pointer when it appears.
                ManageLabel {
                    objectName: "links.form.error"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: view.manager.createError
                    color: ManageTheme.danger
                    Accessible.role: Accessible.AlertMessage
                }
            }
        }

        // Created card.
        Rectangle {
            objectName: "links.created"
            visible: view.manager.createdSlug !== "" && !view.manager.showSignIn
            Layout.fillWidth: true
            implicitHeight: createdColumn.implicitHeight + 2 * ManageTheme.spacingL
            radius: ManageTheme.radius
            color: ManageTheme.panel
            border.color: ManageTheme.accentStrong
            ColumnLayout {
                id: createdColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: ManageTheme.spacingL
                spacing: ManageTheme.spacingS
                ManageLabel {
                    Layout.fillWidth: true
                    text: view.tr("links.success.created")
                    color: ManageTheme.accent
                    font.weight: Font.DemiBold
                }
                ManageLabel {
                    objectName: "links.created.url"
                    Layout.fillWidth: true
                    text: view.manager.createdUrl
                    color: ManageTheme.accent
                    font.underline: createdLinkArea.containsMouse
                    wrapMode: Text.WrapAnywhere
                    Accessible.role: Accessible.Link
                    MouseArea {
                        id: createdLinkArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: view.manager.openShortUrl(view.manager.createdSlug)
                    }
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: ManageTheme.spacingS
                    ManageButton {
                        objectName: "links.created.copy"
                        small: true
                        text: view.manager.copiedKey === "created" ? view.tr("common.copied") : view.tr("common.copy")
                        onClicked: view.manager.copy("created", view.manager.createdSlug)
                    }
                    ManageButton {
                        objectName: "links.created.qrToggle"
                        small: true
                        text: view.manager.qrSlug === view.manager.createdSlug ? view.tr("common.hideQr") : view.tr("common.qr")
                        onClicked: view.manager.toggleQr(view.manager.createdSlug)
                    }
                    ManageButton {
                        objectName: "links.created.close"
                        small: true
                        text: view.tr("common.close")
                        onClicked: view.manager.closeCreated()
                    }
                }
                QrCode {
                    objectName: "links.created.qr"
                    visible: view.manager.createdSlug !== "" && view.manager.qrSlug === view.manager.createdSlug
                    value: visible ? view.manager.createdUrl : ""
                    size: 152
                    alt: view.manager.createdUrl
                    label: view.manager.createdUrl
                }
            }
        }

        // A refresh that failed over a loaded list: the list stays, and says so with the failure.
        Rectangle {
            objectName: "links.list.stale"
            visible: view.manager.listStale && !view.manager.showSignIn
            Layout.fillWidth: true
            implicitHeight: staleColumn.implicitHeight + 2 * ManageTheme.spacingS
            radius: ManageTheme.smallRadius
            color: ManageTheme.warningSoft
            Column {
                id: staleColumn
                x: ManageTheme.spacingS
                y: ManageTheme.spacingS
                width: parent.width - 2 * ManageTheme.spacingS
                spacing: ManageTheme.spacingXS
                ManageLabel {
                    width: parent.width
                    text: view.tr("links.list.stale")
                    color: ManageTheme.warning
                    font.weight: Font.DemiBold
                }
                ManageLabel {
                    objectName: "links.list.staleError"
                    width: parent.width
                    text: view.manager.listError
                    color: ManageTheme.warning
                    Accessible.role: Accessible.AlertMessage
                }
            }
        }

        // List header.
        Flow {
            visible: !view.manager.showSignIn
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageLabel {
                objectName: "links.list.title"
                width: Math.min(implicitWidth, parent.width)
                text: view.manager.adminMode ? view.tr("links.list.titleAdmin") : view.tr("links.list.title")
                font.pixelSize: ManageTheme.headingFont
                font.weight: Font.DemiBold
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            ManageBadge {
                objectName: "links.list.count"
                visible: view.manager.links.count > 0
                text: view.tr("links.list.count", { count: view.manager.links.count })
                maxWidth: parent.width
            }
        }
        Item { Layout.preferredHeight: 0 }
    }

    delegate: LinksCard {
        x: view.sidePadding
        width: view.contentW
        manager: view.manager
        lang: view.lang
        narrow: view.narrow
    }

    footer: ColumnLayout {
        x: view.sidePadding
        width: view.contentW
        spacing: ManageTheme.spacingS
        visible: !view.manager.showSignIn

        Item { Layout.preferredHeight: ManageTheme.spacingXS }
        ManageLabel {
            objectName: "links.list.loading"
            Layout.fillWidth: true
            visible: view.manager.loadingList && view.manager.links.count === 0 && view.manager.listError === ""
            text: view.tr("links.list.loading")
            color: ManageTheme.dimText
        }
        ColumnLayout {
            visible: view.manager.listError !== "" && !view.manager.listStale
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageLabel {
                objectName: "links.list.error"
                Layout.fillWidth: true
                text: view.manager.listError
                color: ManageTheme.danger
                Accessible.role: Accessible.AlertMessage
            }
            ManageButton {
                objectName: "links.list.retry"
                text: view.tr("common.retry")
                onClicked: view.manager.retryList()
            }
        }
        ColumnLayout {
            objectName: "links.list.empty"
            visible: !view.manager.loadingList && view.manager.listError === "" && view.manager.links.count === 0
            Layout.fillWidth: true
            spacing: ManageTheme.spacingXS
            ManageLabel {
                Layout.fillWidth: true
                text: view.manager.adminMode ? view.tr("links.list.emptyAdmin") : view.tr("links.list.empty")
                font.weight: Font.DemiBold
            }
            ManageLabel {
                Layout.fillWidth: true
                text: view.manager.emptyHint
                color: ManageTheme.dimText
            }
        }
        ManageButton {
            objectName: "links.loadMore"
            visible: view.manager.links.count > 0 && !view.manager.listComplete
            enabled: !view.manager.loadingMore
            text: view.manager.loadingMore ? view.tr("common.loading") : view.tr("common.loadingMore")
            onClicked: view.manager.loadMore()
        }
    }
}
