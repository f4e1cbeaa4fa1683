// Chinese messages of the page: one object per namespace, joined into the table.
// A text missing here is shown from the English table.

const common = {
  prerequisites: {
    verificationFailedTitle: "无法验证前置依赖",
    shellFailed: "此系统上无法执行基本的 shell 命令。",
    verificationError: "检查前置依赖时发生系统错误。",
    verificationFailedHint: "安装程序无法检查前置依赖。如果您确定所需工具已经安装，可以跳过此检查。",
    manualHint: "请安装前置依赖后再次运行检查。",
    macosHint: "您可以使用 Homebrew 安装缺少的前置依赖，例如 `brew install {list}`",
    linuxHint: "您可以使用系统的包管理器安装缺少的前置依赖（例如 Debian/Ubuntu 上的 `sudo apt install -y {list}`，Fedora 上的 `sudo dnf install -y {list}`）",
    windowsHint: "点击“自动安装前置依赖”以安装缺少的前置依赖：{list}",
    skipCheck: "跳过前置依赖检查",
    dismiss: "关闭",
  },
}

const app = {
  title: "VESK-TARVIK 安装管理器",
  settingUp: "正在配置您的开发环境...",
  home: "首页",
  updateAvailable: {
    title: "有新版本可用",
    modalTitle: "可用更新",
    currentVersion: "当前版本",
    latestVersion: "最新版本",
    howToUpdate: "如何更新",
    orDownload: "或直接下载新版本：",
    downloadButton: "下载最新版本",
    dismissButton: "稍后提醒我",
    copyCommand: "复制命令",
    commandCopied: "命令已复制到剪贴板！",
    copyFailed: "复制命令失败",
    updateWithApt: "如果您是通过 apt 安装的，请在终端中运行以下命令进行更新：",
    updateWithBrew: "如果您是通过 Homebrew 安装的，请在终端中运行以下命令进行更新：",
    updateWithWinget: "如果您是通过 Winget 安装的，请在终端中运行以下命令进行更新：",
    downloadManually: "从发布页面下载最新版本：",
  },
}

const warnings = {
  elevation: {
    title: "检测到提升的权限",
    posix: "不建议以提升的权限（sudo/root）运行。创建的文件可能会在之后使用 VESK-TARVIK 时引起权限问题。",
    windows: "正在以管理员身份运行。只有在需要安装 USB 驱动程序时才需要这样做。",
  },
}

const routes = {
  welcome: "欢迎",
  versionManagement: "版本管理",
  installationOptions: "安装选项",
  offlineInstallation: "离线安装",
  easyInstallation: "简易安装",
  installationProgress: "安装进度",
  configurationWizard: "配置向导",
  step: "第 {n} 步",
  fallbackRedirect: "正在跳转到欢迎页面...",
}

const store = {
  installation: {
    status: {
      idle: "空闲",
      downloading: "下载中",
      installing: "安装中",
      complete: "已完成",
      error: "错误",
    },
  },
  wizard: {
    steps: {
      prerequisites: "前置依赖",
      installPath: "安装路径",
      versionSelection: "版本选择",
      toolsSelection: "工具选择",
      pythonConfig: "Python 配置",
      mirrorSelection: "镜像选择",
      additionalOptions: "其他选项",
      review: "确认",
    },
    options: {
      createShortcuts: "创建快捷方式",
      addToPath: "添加到 PATH",
      installExamples: "安装示例",
      enableTelemetry: "启用使用统计",
    },
  },
}

const welcome = {
  welcome: "欢迎使用",
  title: "安装管理器",
  systemRequirements: "系统要求",
  cpuError: "在 Windows 操作系统上使用此工具需要至少两个 CPU 核心。",
  sorry: "抱歉，您的系统不满足要求。",
  exitInstaller: "退出安装程序",
  versionsInstalled: "个版本已安装",
  checkingStatus: "正在检查安装状态...",
  messages: {
    withBoth: "请选择您要如何继续：",
    withInstalled: "管理现有安装或安装新版本：",
    withArchives: "检测到离线安装包。您可以从本地文件安装或在线下载：",
    fresh: "开始使用 VESK-TARVIK 开发环境：",
    trackingEnabled: "感谢您允许使用统计！",
    trackingDisabled: "您已禁用使用统计。",
  },
  cards: {
    manage: {
      title: "管理安装",
      description: "查看和管理已安装的 {count} 个 VESK-TARVIK 版本",
      button: "管理版本",
    },
    offline: {
      title: "离线安装",
      description: "在当前目录中检测到 {count} 个安装包",
      button: "从安装包安装",
    },
    new: {
      title: "新安装",
      description: "下载并安装新的 VESK-TARVIK 版本",
      button: "开始安装",
    },
  },
  preferences: {
    dontShow: "不再显示此页面",
    allowTracking: "允许发送使用统计",
    trackingDocs: "我们收集哪些信息？",
  },
}

const footer = {
  app: {
    version: "VESK-TARVIK 安装管理器 v{version}",
  },
  buttons: {
    documentation: "文档",
    logs: "日志",
    reportIssue: "报告问题",
    about: "关于",
  },
  copyright: "© {year} Ombrix。保留所有权利。",
  modal: {
    about: {
      title: "关于 VESK-TARVIK 安装管理器",
      version: "版本 {version}",
      description: {
        line1: "安装和管理 VESK-TARVIK 框架版本及其工具和 Python 环境。",
        line2: "为基于 VESK 芯片进行开发的开发者打造。",
      },
      viewOnGithub: "在 GitHub 上查看",
    },
    report: {
      title: "报告问题",
      info: "这将创建日志包并打开问题报告页面。",
      systemInfo: "系统信息",
      labels: {
        os: "操作系统：",
        arch: "架构：",
        appVersion: "应用版本：",
      },
      description: "问题表单将在浏览器中打开并预先填写这些信息。请描述发生的情况并附上日志。",
      buttons: {
        cancel: "取消",
        generate: "生成报告",
      },
    },
  },
  messages: {
    success: {
      logsOpened: "已打开日志文件夹",
    },
    error: {
      documentation: "打开文档失败",
      logs: "打开日志文件夹失败",
      github: "打开 GitHub 页面失败",
      report: "生成报告失败：{error}",
    },
  },
}

const basicInstaller = {
  title: "安装 VESK-TARVIK",
  back: "返回",
  loading: {
    title: "正在检查您的系统",
    checkingPrerequisites: "正在检查前置依赖...",
    detectingOS: "正在检测操作系统...",
    scanningArchives: "正在扫描离线安装包...",
    verifyingPaths: "正在验证安装路径...",
    installingPrerequisites: "正在安装前置依赖...",
    pleaseWait: "请稍候，这可能需要几分钟。",
  },
  prerequisites: {
    header: "缺少前置依赖",
    message: "以下必需的前置依赖尚未安装：",
    installButton: "自动安装前置依赖",
    manualInstall: "或手动安装后再次检查。",
    warning: "在安装前置依赖之前无法继续安装。",
  },
  cards: {
    easy: {
      title: "简易安装",
      description: "使用推荐的默认设置快速安装，适合初学者。",
      feature1: "最新稳定版 VESK-TARVIK",
      feature2: "默认安装路径",
      feature3: "自动配置",
      button: "开始简易安装",
    },
    custom: {
      title: "自定义安装",
      description: "完全掌控安装设置，适合高级用户。",
      feature1: "选择 VESK-TARVIK 版本",
      feature2: "自定义安装路径",
      feature3: "高级选项",
      button: "启动配置向导",
    },
    offline: {
      title: "离线安装",
      description: "从本地安装包文件（.zst）安装，无需联网。",
      button: "浏览安装包文件",
    },
    config: {
      title: "加载配置",
      description: "导入已有的安装配置文件。",
      button: "浏览配置文件",
    },
  },
  messages: {
    startingPrerequisites: "正在开始安装前置依赖...",
    configLoaded: "配置已加载",
    configLoadFailed: "加载配置文件失败",
    errors: {
      systemRequirements: "检查系统要求失败",
      prerequisites: "安装前置依赖失败",
      loadConfig: "加载配置失败",
      selectArchive: "选择安装包失败",
    },
  },
}

const progress = {
  defaultMessage: "处理中...",
  status: {
    inProgress: "进行中",
    completed: "已完成",
    failed: "失败",
    warning: "警告",
  },
  estimatedTime: "预计剩余时间：{time}",
  stages: {
    checking: "正在检查...",
    prerequisites: "正在安装前置依赖...",
    download: "正在下载...",
    extract: "正在解压...",
    tools: "正在安装工具...",
    python: "正在配置 Python...",
    configure: "正在配置...",
    complete: "安装完成",
    error: "安装失败",
  },
}

const offlineInstaller = {
  title: "离线安装",
  back: "返回",
  cancel: "取消",
  config: {
    title: "安装设置",
    archive: {
      title: "离线安装包",
      addButton: "添加安装包",
      browse: "浏览",
    },
    path: {
      title: "安装路径",
      placeholder: "选择安装文件夹",
      useDefault: "使用默认安装路径",
      warning: "所选路径不为空。如果文件已存在，安装可能会失败。",
    },
    prerequisites: {
      checking: "正在检查前置依赖...",
      missing: "缺少以下前置依赖，无法继续安装：",
      installCommand: "请使用以下命令安装：",
    },
    startButton: "开始安装",
  },
  installation: {
    title: "正在从安装包安装",
    currentActivity: "当前活动",
    overallProgress: "总体进度",
    steps: {
      check: {
        title: "检查",
        description: "正在检查安装包",
      },
      extract: {
        title: "解压",
        description: "正在解压安装包",
      },
      prerequisites: {
        title: "前置依赖",
        description: "正在检查系统软件包",
      },
      install: {
        title: "安装",
        description: "正在安装 VESK-TARVIK",
      },
      tools: {
        title: "工具",
        description: "正在安装工具",
      },
      python: {
        title: "Python",
        description: "正在设置 Python 环境",
      },
      configure: {
        title: "配置",
        description: "正在写入激活脚本",
      },
      complete: {
        title: "完成",
        description: "安装已完成",
      },
    },
    error: {
      title: "离线安装过程中出错：",
      description: "离线安装未能完成。",
      retry: "重试",
      back: "返回",
      info: "详细信息请查看下方日志。",
    },
    success: {
      title: "安装完成",
      description: "已从离线安装包安装 VESK-TARVIK。",
      details: {
        versions: "已安装的版本：",
        path: "位置：",
      },
      complete: "完成",
    },
    summary: {
      title: "安装摘要",
      success: "安装已成功完成。",
      installedVersions: "已安装的版本",
      path: "安装路径",
    },
    log: {
      title: "安装日志",
      entries: "（{count} 条）",
    },
  },
  messages: {
    errors: {
      selectArchives: "选择安装包失败",
      selectPath: "选择路径失败",
      installation: "离线安装失败",
    },
  },
}

const versionManagement = {
  title: "VESK-TARVIK 版本管理",
  checkForUpdates: "检查更新",
  prerequisites: {
    missing: "缺少部分前置依赖：",
    windowsMessage: "请安装缺少的前置依赖以使用全部功能。",
    installButton: "安装前置依赖",
  },
  sections: {
    installedVersions: "已安装的版本",
    noVersions: "尚未安装任何 VESK-TARVIK 版本",
  },
  version: {
    path: "路径：",
    installed: "安装时间：",
    size: "大小：",
    actions: {
      rename: "重命名",
      fix: "修复",
      openFolder: "打开文件夹",
      openTerminal: "打开终端",
      remove: "删除",
    },
  },
  quickActions: {
    installNew: "安装新版本",
    installDrivers: "安装驱动程序",
    purgeAll: "全部清除",
  },
  modals: {
    rename: {
      title: "重命名安装",
      placeholder: "新名称",
      confirmButton: "重命名",
      cancelButton: "取消",
    },
    remove: {
      title: "删除安装",
      message: "确定要删除 <strong>{name}</strong> 吗？",
      pathMessage: "这将永久删除以下位置的安装：",
      confirmButton: "删除",
      cancelButton: "取消",
    },
    fix: {
      title: "修复安装",
      message: "确定要重新安装 <strong>{name}</strong> 吗？",
      warning: "这将永久删除所有更改。如果您的项目正在使用此安装，它们可能会停止工作。此过程可能需要一些时间，请耐心等待。",
      confirmButton: "修复",
      cancelButton: "取消",
    },
    purge: {
      title: "清除所有安装",
      warning: "这将删除所有 VESK-TARVIK 安装！",
      listMessage: "将删除以下安装：",
      confirmation: "我明白此操作无法撤销",
      confirmButton: "全部清除",
      cancelButton: "取消",
    },
  },
  messages: {
    success: {
      renamed: "安装已重命名",
      removed: "安装已删除",
      repairStarted: "修复过程已开始",
      purged: "已删除所有安装",
      prerequisitesStarted: "前置依赖安装已开始",
      driversInstalled: "驱动程序已安装",
      latestVersion: "您使用的是最新版本",
      updateAvailable: "有新版本可用",
      openTerminal: "TARVIK 终端已打开",
    },
    error: {
      loadVersions: "加载已安装的版本失败",
      rename: "重命名安装失败",
      remove: "删除安装失败",
      removeWhy: "删除安装失败：{error}",
      repair: "启动修复失败：{error}",
      openFolder: "打开文件夹失败",
      purge: "清除安装失败：{error}",
      purgePartial: "部分版本删除失败，详情请查看日志。",
      prerequisites: "安装前置依赖失败：{error}",
      driversPermission: "权限不足，无法安装驱动程序。请以管理员身份运行此应用程序。",
      drivers: "安装驱动程序失败：{error}",
      checkUpdates: "检查更新失败",
      openTerminal: "无法打开 TARVIK 终端",
    },
    warning: {
      confirmAction: "请确认此操作",
    },
  },
}

const wizardStep = {
  title: "专家安装步骤",
  stepIndicator: "第 {step} 步",
  steps: {
    prerequisitesCheck: "前置依赖检查",
    pythonSanityCheck: "Python 环境检查",
    selectTarget: "选择目标芯片",
    selectVersion: "选择 TARVIK 版本",
    selectMirror: "选择镜像",
    selectFeatures: "选择功能",
    selectTools: "选择工具",
    selectPath: "选择安装路径",
    installationProgress: "安装进度",
    installationComplete: "安装完成",
  },
}

const versionSelect = {
  title: "选择 VESK-TARVIK 版本",
  description: "选择要安装的一个或多个版本。",
  sections: {
    stable: {
      title: "稳定版本",
      description: "推荐用于大多数项目。",
    },
    oldStable: {
      title: "旧的稳定版本",
      description: "仍受支持的早期版本。",
      showCheckbox: "显示旧的稳定版本",
    },
    preRelease: {
      title: "预发布版本",
      description: "在正式发布前试用即将推出的功能。",
    },
    development: {
      title: "Master 分支",
      warningTitle: "⚠️ 仅限高级用户",
      description: "最新的开发状态：可能不稳定，并且随时会变化。",
    },
  },
  tags: {
    latest: "最新",
    lts: "长期支持",
    preRelease: "预发布",
    unstable: "不稳定",
  },
  supportedTargets: "支持的目标芯片：",
  masterDescription: "包含最新更改的开发分支。",
  selectedVersions: "已选择的版本：",
  continueInstallation: "继续安装",
}

const targetSelect = {
  title: "选择目标芯片",
  description: "选择您要为其开发的 VESK 芯片：",
  productSelectorMessage: "如果您不确定，可以查阅我们的",
  productSelector: "产品选型工具",
  targetChips: "目标芯片：",
  all: "全部",
  continueButton: "使用所选目标芯片继续",
}

const pythonSanitycheck = {
  status: {
    ready: {
      title: "Python 环境已就绪",
      description: "您的 Python 安装满足所有要求。",
    },
    setupRequired: {
      title: "需要设置 Python",
      description: "需要 Python >= 3.10 < 3.14，并支持 pip、venv 和 SSL",
    },
  },
  actions: {
    installPython: "安装 Python",
    installingPython: "正在安装 Python...",
    continueNext: "继续下一步",
    recheckInstallation: "重新检查 Python 安装",
  },
  installNote: "安装 Python 时可能需要输入您的密码。",
  manualInstall: {
    title: "需要手动安装",
    intro: "请安装：",
    requirements: {
      python: "Python 3.10 或更高版本",
      pip: "pip 包管理器",
      virtualenv: "venv 模块",
      ssl: "SSL 支持",
    },
  },
}

const prerequisitiesCheck = {
  title: "前置依赖检查",
  description: "正在检查 VESK-TARVIK 所需的系统软件包是否已安装。",
  status: {
    checking: "正在检查前置依赖...",
    checkingButton: "检查中...",
  },
  actions: {
    continue: "继续下一步",
    checkPrerequisites: "检查前置依赖",
    installMissing: "安装缺少的前置依赖",
  },
  messages: {
    windowsInstall: "缺少的前置依赖可以自动安装。",
    manualInstall: "请手动安装以下组件",
    manualHint: "然后再次运行检查。",
    macosHint: "您可以使用 Homebrew 安装：`brew install {list}`",
    linuxHint: "您可以使用包管理器安装，例如 `sudo apt install -y {list}`",
  },
}

const mirrorSelect = {
  title: "选择下载镜像",
  description: "选择用于下载 VESK-TARVIK 和工具的镜像。建议中国大陆以外的用户使用默认镜像。",
  sections: {
    tarvikMirror: "VESK-TARVIK 仓库镜像",
    toolsMirror: "VESK-TARVIK 工具镜像",
    pypiMirror: "PyPI 镜像",
  },
  tags: {
    default: "默认",
  },
  status: {
    timeout: "超时",
  },
  continueButton: "使用所选镜像继续",
}

const installationPathSelect = {
  title: "选择安装位置",
  info: {
    title: "VESK-TARVIK 安装目录",
    description: "选择 VESK-TARVIK 及其工具的安装位置。请确保有足够的磁盘空间。",
  },
  input: {
    placeholder: "选择安装目录",
    browseButton: "浏览",
  },
  messages: {
    pathInvalid: "路径 {path} 无效，因为其中包含冲突的文件或目录。请选择一个空目录或不存在的目录。",
    pathValid: "路径 {path} 有效。",
    pathUpdated: "安装路径已成功更新！",
    invalidPath: "路径无效。请选择一个有效的目录。",
  },
  continueButton: "继续",
}

const complete = {
  title: "安装完成！",
  description: "VESK-TARVIK 已成功安装到您的系统上",
  messages: {
    powershellShortcut: "已在桌面上添加 TARVIK 终端的快捷方式。",
    saveConfigInfo: "保存您的配置，以便在其他计算机上重现此次安装",
    postInstallInstruction: "从版本管理页面打开 TARVIK 终端即可开始工作。",
    postInstallInstructionPosix: "您可以在任何已打开的终端中 source 激活脚本。激活脚本位于 `~/.ombrix/tools/` 文件夹中，也可以使用安装程序版本管理页面上的图标。",
    configSaved: "配置已保存到 {path}",
    configSaveFailed: "无法将配置保存到 {path}：{error}",
  },
  buttons: {
    saveConfiguration: "保存配置",
    home: "首页",
    exitInstaller: "退出安装程序",
  },
  dialog: {
    saveConfigTitle: "保存安装配置文件",
    configFileName: "rux_config.toml",
  },
}

const configSetup = {
  title: "安装",
  back: "返回",
}

const simpleSetup = {
  title: "简易安装",
  back: "返回",
  preparation: {
    title: "正在准备安装",
    checking: "正在检查系统要求和前置依赖...",
  },
  ready: {
    title: "准备安装",
    summary: {
      version: "版本：",
      path: "安装路径：",
      size: "预计大小：",
      time: "预计时间：",
      sizeValue: "约 3.5 GB",
      timeValue: "10-45 分钟",
    },
    alert: "这将使用默认设置安装 VESK-TARVIK，并包含所有必需的工具和依赖项。",
    startButton: "开始安装",
  },
  installation: {
    defaultTitle: "正在安装 VESK-TARVIK",
    preparing: "正在准备安装...",
    steps: {
      check: {
        title: "检查",
        description: "正在检查系统",
      },
      prerequisites: {
        title: "前置依赖",
        description: "正在安装系统软件包",
      },
      download: {
        title: "下载",
        description: "正在下载 VESK-TARVIK",
      },
      extract: {
        title: "解压",
        description: "正在解压文件",
      },
      tools: {
        title: "工具",
        description: "正在安装工具",
      },
      python: {
        title: "Python",
        description: "正在设置 Python 环境",
      },
      configure: {
        title: "配置",
        description: "正在写入激活脚本",
      },
      complete: {
        title: "完成",
        description: "安装已完成",
      },
    },
    log: "安装日志",
  },
  complete: {
    title: "安装完成！",
    description: "VESK-TARVIK 已成功安装到您的系统中。",
    buttons: {
      documentation: "查看文档",
      ide: "打开 IDE",
      dashboard: "前往版本管理",
    },
    nextSteps: {
      title: "后续步骤：",
      step1: "从版本管理页面打开 TARVIK 终端。",
      step2: "切换到存放项目的文件夹。",
      step3: "运行“{command}”创建新项目",
      step4: "运行“{command}”构建您的项目",
    },
    nextSteps_posix: {
      title: "后续步骤：",
      step1: "使用版本管理页面上的图标打开新的 TARVIK 终端，或在任何已打开的终端中 source 激活脚本。",
      step2: "激活脚本位于 `~/.ombrix/tools/` 文件夹中",
      step3: "运行“{command}”激活 TARVIK 环境",
      step4: "运行“{command}”构建您的项目",
    },
  },
  error: {
    details: "错误详情：",
    title: "安装失败",
    wizard: "使用自定义安装",
    viewLogs: "查看日志",
    retry: "重试",
    prerequisites: {
      title: "缺少前置依赖",
      message: "部分必需的依赖项尚未安装。",
      windowsHint: "点击下方按钮自动安装前置依赖。",
      python: {
        title: "Python 未配置",
        message: "需要 Python >= 3.10 < 3.14，并支持 pip、virtualenv 和 SSL。",
        details: "Python 检查发现了问题，请查看下方结果。",
      },
    },
    path: {
      title: "安装文件夹不为空",
      message: "安装文件夹中已存在此版本的文件。",
      details: "请通过自定义安装选择其他文件夹，或删除现有文件。",
    },
    system: {
      title: "系统检查失败",
      message: "无法验证系统要求。",
    },
    versions: {
      title: "没有可用的版本",
      message: "无法获取可用的 VESK-TARVIK 版本。",
    },
    start: {
      title: "启动安装失败",
    },
    buttons: {
      logs: "查看日志",
      retry: "重试",
      custom: "使用自定义安装",
    },
  },
  messages: {
    errors: {
      logs: "打开日志文件夹失败",
      docs: "打开文档失败",
      ide: "打开 IDE 失败",
    },
    manualHint: "请安装前置依赖后重试。",
    macosHint: "您可以使用 Homebrew 安装：`brew install {list}`",
    linuxHint: "您可以使用包管理器安装，例如 `sudo apt install -y {list}`",
  },
}

const installationProgress = {
  title: {
    repair: "修复进度",
    installation: "安装进度",
  },
  alert: {
    error: "安装错误",
    repairError: "修复错误",
  },
  fixMode: {
    title: "正在修复 VESK-TARVIK 安装：",
    path: "路径：",
    description: "将在原位置重新安装：重新下载并设置其文件。",
    unknownVersion: "未知版本",
    unknownPath: "未知路径",
  },
  normalMode: {
    title: "正在安装 VESK-TARVIK 版本：",
  },
  buttons: {
    startInstallation: "开始安装",
    installing: "安装中...",
    goBack: "返回",
    completeRepair: "完成修复",
    completeInstallation: "完成安装",
  },
  currentActivity: {
    title: "当前活动：",
    installingVersions: "正在安装 {count} 个版本：",
  },
  progress: {
    overall: "总体进度",
  },
  steps: {
    check: {
      title: "检查",
      description: "系统要求",
    },
    prerequisites: {
      title: "前置依赖",
      description: "正在安装系统软件包",
    },
    download: {
      title: "下载",
      description: "正在克隆仓库",
    },
    submodules: {
      title: "子模块",
      description: "正在获取子模块",
    },
    tools: {
      title: "工具",
      description: "正在安装开发工具",
    },
    python: {
      title: "Python",
      description: "正在设置 Python 环境",
    },
    configure: {
      title: "配置",
      description: "正在完成配置",
    },
    complete: {
      title: "完成",
      description: "安装已完成",
    },
  },
  error: {
    title: "{mode}过程中出错：",
    seeLog: "更多信息请查看日志文件。",
  },
  summary: {
    repairComplete: "修复完成",
    installationComplete: "安装完成",
    repairDescription: "安装已成功修复。",
    installationDescription: "VESK-TARVIK 已成功安装。",
    repairedVersion: "已修复的版本：",
    installedVersions: "已安装的版本：",
    installationPath: "安装路径：",
    toolsRepaired: "已修复的工具：",
    toolsInstalled: "已安装的工具：",
  },
  log: {
    title: "安装日志",
    entries: "（{count} 条）",
  },
  preparing: "正在准备安装...",
}

const featuresSelect = {
  title: "选择 VESK-TARVIK 功能",
  description: "选择要随 VESK-TARVIK 一起安装的功能和软件包",
  continueButton: "继续选择工具",
  summaryMultiVersion: "{versions} 个版本：{details}",
  noDescription: "无描述",
  noFeatures: "没有可用的功能。请先选择一个 VESK-TARVIK 版本。",
  sections: {
    required: "必需功能",
    requiredDescription: "这些功能始终会被安装。",
    optional: "可选功能",
    optionalDescription: "选择您需要的功能。",
  },
  badges: {
    required: "必需",
    optional: "可选",
  },
  actions: {
    selectAll: "全选",
    deselectAll: "取消全部可选项",
  },
  summary: "已选择的功能",
}

const gui = {
  settings: {
    features_updated: "已更新所选功能",
    tarvik_mirror_updated: "VESK-TARVIK 镜像已更新",
    tools_updated: "已更新所选工具",
  },
}

const wizard = {
  requirements: {
    no_tarvik_version_specified: "未指定 VESK-TARVIK 版本",
    read_failure: "读取依赖要求配置失败",
    selection_unavailable: "此版本将无法选择功能。",
  },
  features: {
    selection_unavailable: "此版本将无法选择功能。",
  },
  tools: {
    no_tarvik_version_specified: "未指定 VESK-TARVIK 版本",
    read_failure: "读取工具配置失败",
    selection_unavailable: "此版本将无法选择工具。",
    no_tools_available: "所选版本没有可用的工具",
  },
}

const toolsSelect = {
  title: "选择工具",
  description: "为每个 VESK-TARVIK 版本选择要安装的开发工具。必需工具已预先选中，无法取消。系统中已有的工具将被重复使用。",
  sections: {
    required: "必需工具",
    optional: "可选工具",
  },
  actions: {
    selectAll: "全选",
    deselectAll: "取消全选",
  },
  summaryMultiVersion: "{versions} 个版本：{details}",
  continueButton: "继续",
  noTools: "所选配置没有可用的工具。",
  noOptionalTools: "此版本没有可用的可选工具。",
}

export default {
  common,
  app,
  warnings,
  routes,
  store,
  welcome,
  footer,
  basicInstaller,
  progress,
  offlineInstaller,
  versionManagement,
  wizardStep,
  versionSelect,
  targetSelect,
  pythonSanitycheck,
  prerequisitiesCheck,
  mirrorSelect,
  installationPathSelect,
  complete,
  configSetup,
  simpleSetup,
  installationProgress,
  featuresSelect,
  gui,
  wizard,
  toolsSelect,
}
