// English messages of the page: one object per namespace, joined into the table.

const common = {
  prerequisites: {
    verificationFailedTitle: "Unable to Verify Prerequisites",
    shellFailed: "Basic shell execution failed on this system.",
    verificationError: "A system error occurred while checking prerequisites.",
    verificationFailedHint: "The installer was unable to check for prerequisites. You can skip this check if you are certain the required tools are already installed.",
    manualHint: "Please install the prerequisites and run the check again.",
    macosHint: "You can install missing prerequisites using Homebrew like `brew install {list}`",
    linuxHint: "You can install missing prerequisites using your package manager (e.g., `sudo apt install -y {list}` on Debian/Ubuntu, `sudo dnf install -y {list}` on Fedora)",
    windowsHint: "Click 'Install Prerequisites Automatically' to install missing prerequisites: {list}",
    skipCheck: "Skip Prerequisites Check",
    dismiss: "Dismiss",
  },
}

const app = {
  title: "VESK-TARVIK Installation Manager",
  settingUp: "Setting up your development environment...",
  home: "Home",
  updateAvailable: {
    title: "New Version Available",
    modalTitle: "Update Available",
    currentVersion: "Current version",
    latestVersion: "Latest version",
    howToUpdate: "How to update",
    orDownload: "Or download the new version directly:",
    downloadButton: "Download Latest Version",
    dismissButton: "Remind Me Later",
    copyCommand: "Copy command",
    commandCopied: "Command copied to clipboard!",
    copyFailed: "Failed to copy command",
    updateWithApt: "If you installed via apt, run the following command in your terminal to update:",
    updateWithBrew: "If you installed via Homebrew, run the following command in your terminal to update:",
    updateWithWinget: "If you installed via Winget, run the following command in your terminal to update:",
    downloadManually: "Download the latest version from the releases page:",
  },
}

const warnings = {
  elevation: {
    title: "Elevated Permissions Detected",
    posix: "Running with elevated privileges (sudo/root) is not recommended. Files created may cause permission issues when using VESK-TARVIK later.",
    windows: "Running as Administrator. This is only needed if you want to install USB drivers.",
  },
}

const routes = {
  welcome: "Welcome",
  versionManagement: "Version Management",
  installationOptions: "Installation Options",
  offlineInstallation: "Offline Installation",
  easyInstallation: "Easy Installation",
  installationProgress: "Installation Progress",
  configurationWizard: "Configuration Wizard",
  step: "Step {n}",
  fallbackRedirect: "Redirecting to welcome page...",
}

const store = {
  installation: {
    status: {
      idle: "Idle",
      downloading: "Downloading",
      installing: "Installing",
      complete: "Complete",
      error: "Error",
    },
  },
  wizard: {
    steps: {
      prerequisites: "Prerequisites",
      installPath: "Installation Path",
      versionSelection: "Version Selection",
      toolsSelection: "Tools Selection",
      pythonConfig: "Python Configuration",
      mirrorSelection: "Mirror Selection",
      additionalOptions: "Additional Options",
      review: "Review",
    },
    options: {
      createShortcuts: "Create shortcuts",
      addToPath: "Add to PATH",
      installExamples: "Install examples",
      enableTelemetry: "Enable usage statistics",
    },
  },
}

const welcome = {
  welcome: "Welcome to",
  title: "Installation Manager",
  systemRequirements: "System Requirements",
  cpuError: "This tool requires a system with at least two CPU cores when using Windows OS.",
  sorry: "Sorry, your system does not meet the requirements.",
  exitInstaller: "Exit Installer",
  versionsInstalled: "versions installed",
  checkingStatus: "Checking installation status...",
  messages: {
    withBoth: "Choose how you want to proceed:",
    withInstalled: "Manage your existing installations or install a new version:",
    withArchives: "Offline archives detected. You can install from local files or download online:",
    fresh: "Get started with VESK-TARVIK development environment:",
    trackingEnabled: "Thank you for allowing usage tracking!",
    trackingDisabled: "You have disabled usage tracking.",
  },
  cards: {
    manage: {
      title: "Manage Installations",
      description: "View and manage your {count} installed VESK-TARVIK version(s)",
      button: "Open Dashboard",
    },
    offline: {
      title: "Offline Installation",
      description: "{count} archive(s) detected in current directory",
      button: "Install from Archive",
    },
    new: {
      title: "New Installation",
      description: "Install VESK-TARVIK development environment",
      button: "Start Installation",
    },
  },
  preferences: {
    dontShow: "Don't show this welcome screen again",
    allowTracking: "Allow sending usage statistics",
    trackingDocs: "Learn more about usage tracking in our documentation",
  },
}

const footer = {
  app: {
    version: "VESK-TARVIK Installation Manager v{version}",
  },
  buttons: {
    documentation: "Documentation",
    logs: "Logs",
    reportIssue: "Report Issue",
    about: "About",
  },
  copyright: "© {year} Ombrix. All rights reserved.",
  modal: {
    about: {
      title: "About VESK-TARVIK Installation Manager",
      version: "Version {version}",
      description: {
        line1: "Install and manage VESK-TARVIK framework versions, their tools and Python environments.",
        line2: "Made for developers building on VESK chips.",
      },
      viewOnGithub: "View on GitHub",
    },
    report: {
      title: "Report an Issue",
      info: "This will create a log bundle and open the issue reporting page.",
      systemInfo: "System Information",
      labels: {
        os: "Operating System:",
        arch: "Architecture:",
        appVersion: "App Version:",
      },
      description: "The issue form opens in your browser with this information filled in. Please describe what happened and attach the logs.",
      buttons: {
        cancel: "Cancel",
        generate: "Generate Report",
      },
    },
  },
  messages: {
    success: {
      logsOpened: "Logs folder opened",
    },
    error: {
      documentation: "Failed to open documentation",
      logs: "Failed to open logs folder",
      github: "Failed to open GitHub page",
      report: "Failed to generate report: {error}",
    },
  },
}

const basicInstaller = {
  title: "Install VESK-TARVIK",
  back: "Back",
  loading: {
    title: "Checking System Requirements",
    checkingPrerequisites: "Checking prerequisites...",
    detectingOS: "Detecting operating system...",
    scanningArchives: "Scanning for offline archives...",
    verifyingPaths: "Verifying installation paths...",
    installingPrerequisites: "Installing prerequisites...",
    pleaseWait: "Please wait, this may take a few minutes.",
  },
  prerequisites: {
    header: "Prerequisites Missing",
    message: "The following prerequisites are missing:",
    installButton: "Install Prerequisites Automatically",
    manualInstall: "Or install them manually and check again.",
    warning: "Please install the missing prerequisites before continuing.",
  },
  cards: {
    easy: {
      title: "Easy Installation",
      description: "Quick setup with recommended defaults. Perfect for beginners.",
      feature1: "Latest stable VESK-TARVIK version",
      feature2: "Default installation path",
      feature3: "Automatic configuration",
      button: "Start Easy Installation",
    },
    custom: {
      title: "Custom Installation",
      description: "Full control over installation settings. For advanced users.",
      feature1: "Choose VESK-TARVIK version",
      feature2: "Custom installation path",
      feature3: "Advanced options",
      button: "Start Configuration Wizard",
    },
    offline: {
      title: "Offline Installation",
      description: "Install from local archive files (.zst). No internet required.",
      button: "Browse Archive File",
    },
    config: {
      title: "Load Configuration",
      description: "Import existing installation configuration file.",
      button: "Browse Configuration File",
    },
  },
  messages: {
    startingPrerequisites: "Starting the prerequisites installation...",
    configLoaded: "Configuration loaded",
    configLoadFailed: "Failed to load the configuration file",
    errors: {
      systemRequirements: "Failed to check system requirements",
      prerequisites: "Failed to install prerequisites",
      loadConfig: "Failed to load configuration",
      selectArchive: "Failed to select archive",
    },
  },
}

const progress = {
  defaultMessage: "Processing...",
  status: {
    inProgress: "In progress",
    completed: "Completed",
    failed: "Failed",
    warning: "Warning",
  },
  estimatedTime: "Est. time remaining: {time}",
  stages: {
    checking: "Checking...",
    prerequisites: "Installing prerequisites...",
    download: "Downloading...",
    extract: "Extracting...",
    tools: "Installing tools...",
    python: "Configuring Python...",
    configure: "Configuring...",
    complete: "Installation complete",
    error: "Installation failed",
  },
}

const offlineInstaller = {
  title: "Offline Installation",
  back: "Back",
  cancel: "Cancel",
  config: {
    title: "Installation Configuration",
    archive: {
      title: "Selected Archive",
      addButton: "Add Archive",
      browse: "Browse",
    },
    path: {
      title: "Installation Path",
      placeholder: "Select installation directory",
      useDefault: "Use default installation path",
      warning: "The selected path is not empty. Installation may fail if files already exist.",
    },
    prerequisites: {
      checking: "Checking system prerequisites...",
      missing: "The installation can not proceed without these prerequisites:",
      installCommand: "Installation command",
    },
    startButton: "Start Installation",
  },
  installation: {
    title: "Installing VESK-TARVIK from Offline Archive",
    currentActivity: "Current Activity:",
    overallProgress: "Overall Progress",
    steps: {
      check: {
        title: "Check",
        description: "Validating archives",
      },
      extract: {
        title: "Extract",
        description: "Extracting archive contents",
      },
      prerequisites: {
        title: "Prerequisites",
        description: "Installing dependencies",
      },
      install: {
        title: "Install",
        description: "Installing VESK-TARVIK",
      },
      tools: {
        title: "Tools",
        description: "Setting up development tools",
      },
      python: {
        title: "Python",
        description: "Configuring Python environment",
      },
      configure: {
        title: "Configure",
        description: "Finalizing configuration",
      },
      complete: {
        title: "Complete",
        description: "Installation complete",
      },
    },
    error: {
      title: "Error during offline installation:",
      description: "The offline installation could not be completed.",
      retry: "Retry Installation",
      back: "Go Back",
      info: "For more information consult the log file.",
    },
    success: {
      title: "Offline Installation Complete",
      description: "Successfully installed VESK-TARVIK and all required tools from offline archive.",
      details: {
        versions: "Installed Versions:",
        path: "Installation Path:",
      },
      complete: "Complete Installation",
    },
    summary: {
      title: "Installation Summary",
      success: "The installation completed successfully.",
      installedVersions: "Installed versions",
      path: "Installation path",
    },
    log: {
      title: "Installation Log",
      entries: "({count} entries)",
    },
  },
  messages: {
    errors: {
      selectArchives: "Failed to select archives",
      selectPath: "Failed to select path",
      installation: "Offline installation failed",
    },
  },
}

const versionManagement = {
  title: "VESK-TARVIK Version Management",
  checkForUpdates: "Check for Updates",
  prerequisites: {
    missing: "Some prerequisites are missing:",
    windowsMessage: "Install the missing prerequisites to use every feature.",
    installButton: "Install Prerequisites",
  },
  sections: {
    installedVersions: "Installed Versions",
    noVersions: "No VESK-TARVIK versions installed",
  },
  version: {
    path: "Path:",
    installed: "Installed:",
    size: "Size:",
    actions: {
      rename: "Rename",
      fix: "Fix/Reinstall",
      openFolder: "Open Folder",
      openTerminal: "Open TARVIK Terminal",
      remove: "Remove",
    },
  },
  quickActions: {
    installNew: "Install New Version",
    installDrivers: "Install Drivers",
    purgeAll: "Purge All",
  },
  modals: {
    rename: {
      title: "Rename Installation",
      placeholder: "Enter new name",
      confirmButton: "Rename",
      cancelButton: "Cancel",
    },
    remove: {
      title: "Remove Installation",
      message: "Are you sure you want to remove <strong>{name}</strong>?",
      pathMessage: "This will permanently delete the installation at:",
      confirmButton: "Remove",
      cancelButton: "Cancel",
    },
    fix: {
      title: "Reinstall Installation",
      message: "Are you sure you want to reinstall <strong>{name}</strong>?",
      warning: "This will permanently delete all changes. If your projects are using this installation, they might stop working. Please be patient as this may take some time.",
      confirmButton: "Reinstall",
      cancelButton: "Cancel",
    },
    purge: {
      title: "Purge All Installations",
      warning: "This will remove ALL VESK-TARVIK installations!",
      listMessage: "The following installations will be deleted:",
      confirmation: "I understand this action cannot be undone",
      confirmButton: "Purge All",
      cancelButton: "Cancel",
    },
  },
  messages: {
    success: {
      renamed: "Installation renamed successfully",
      removed: "Installation removed successfully",
      repairStarted: "Repair process started",
      purged: "All installations removed",
      prerequisitesStarted: "Prerequisites installation started",
      driversInstalled: "Drivers installed",
      latestVersion: "You are using the latest version",
      updateAvailable: "A new version is available",
      openTerminal: "TARVIK terminal opened",
    },
    error: {
      loadVersions: "Failed to load installed versions",
      rename: "Failed to rename installation",
      remove: "Failed to remove installation",
      removeWhy: "Failed to remove installation: {error}",
      repair: "Failed to start repair: {error}",
      openFolder: "Failed to open folder",
      purge: "Failed to purge installations: {error}",
      purgePartial: "Some versions failed to remove. Check logs for details.",
      prerequisites: "Failed to install prerequisites: {error}",
      driversPermission: "Insufficient permissions to install drivers. Please run the application as an administrator.",
      drivers: "Failed to install drivers: {error}",
      checkUpdates: "Failed to check for updates",
      openTerminal: "TARVIK terminal could not be opened",
    },
    warning: {
      confirmAction: "Please confirm the action",
    },
  },
}

const wizardStep = {
  title: "Expert Installation Step",
  stepIndicator: "Step {step}",
  steps: {
    prerequisitesCheck: "Prerequisites Check",
    pythonSanityCheck: "Python Sanity Check",
    selectTarget: "Select Target",
    selectVersion: "Select TARVIK Version",
    selectMirror: "Select Mirror",
    selectFeatures: "Select Features",
    selectTools: "Select Tools",
    selectPath: "Select Installation Path",
    installationProgress: "Installation Progress",
    installationComplete: "Installation Complete",
  },
}

const versionSelect = {
  title: "Select VESK-TARVIK Versions",
  description: "Choose one or more versions to install.",
  sections: {
    stable: {
      title: "Stable Releases",
      description: "Recommended for most projects.",
    },
    oldStable: {
      title: "Old Stable Releases",
      description: "Earlier releases that are still supported.",
      showCheckbox: "Show old stable versions",
    },
    preRelease: {
      title: "Pre-Release Versions",
      description: "Try upcoming features before the final release.",
    },
    development: {
      title: "Master Branch",
      warningTitle: "⚠️ For Advanced Users Only",
      description: "The newest development state: it may be unstable and change at any time.",
    },
  },
  tags: {
    latest: "Latest",
    lts: "LTS",
    preRelease: "Pre-release",
    unstable: "Unstable",
  },
  supportedTargets: "Supported targets:",
  masterDescription: "The development branch with the latest changes.",
  selectedVersions: "Selected versions:",
  continueInstallation: "Continue Installation",
}

const targetSelect = {
  title: "Select Target Chips",
  description: "Choose the VESK chips you'll be developing for:",
  productSelectorMessage: "If you are not sure, you can consult our ",
  productSelector: "Product Selector",
  targetChips: "Target Chips:",
  all: "All",
  continueButton: "Continue with Selected Targets",
}

const pythonSanitycheck = {
  status: {
    ready: {
      title: "Python Environment Ready",
      description: "Your Python installation meets all requirements",
    },
    setupRequired: {
      title: "Python Setup Required",
      description: "Python >= 3.10 < 3.14 with pip, venv, and SSL support is required",
    },
  },
  actions: {
    installPython: "Install Python",
    installingPython: "Installing Python...",
    continueNext: "Continue to Next Step",
    recheckInstallation: "Recheck Python Installation",
  },
  installNote: "Installing Python may ask for your password.",
  manualInstall: {
    title: "Manual Installation Required",
    intro: "Please install:",
    requirements: {
      python: "Python 3.10 or later",
      pip: "pip package manager",
      virtualenv: "venv module",
      ssl: "SSL support",
    },
  },
}

const prerequisitiesCheck = {
  title: "Prerequisites Check",
  description: "Checking that the system packages VESK-TARVIK needs are installed.",
  status: {
    checking: "Checking prerequisites...",
    checkingButton: "Checking...",
  },
  actions: {
    continue: "Continue to Next Step",
    checkPrerequisites: "Check Prerequisites",
    installMissing: "Install Missing Prerequisites",
  },
  messages: {
    windowsInstall: "The missing prerequisites can be installed automatically.",
    manualInstall: "Please install the following components manually",
    manualHint: "Then run the check again.",
    macosHint: "You can install them with Homebrew: `brew install {list}`",
    linuxHint: "You can install them with your package manager, for example `sudo apt install -y {list}`",
  },
}

const mirrorSelect = {
  title: "Select Download Mirrors",
  description: "Choose mirrors for downloading VESK-TARVIK and tools. Default mirrors are recommended for users outside Chinese Mainland.",
  sections: {
    tarvikMirror: "VESK-TARVIK Repository Mirror",
    toolsMirror: "VESK-TARVIK Tools Mirror",
    pypiMirror: "PyPI Mirror",
  },
  tags: {
    default: "Default",
  },
  status: {
    timeout: "Timeout",
  },
  continueButton: "Continue with Selected Mirrors",
}

const installationPathSelect = {
  title: "Select Installation Location",
  info: {
    title: "VESK-TARVIK Installation Directory",
    description: "Choose where to install VESK-TARVIK and its tools. Ensure you have sufficient disk space.",
  },
  input: {
    placeholder: "Choose installation directory",
    browseButton: "Browse",
  },
  messages: {
    pathInvalid: "Path {path} is not valid because it contains conflicting files or directories. Please choose a empty or non-existent directory.",
    pathValid: "Path {path} is valid.",
    pathUpdated: "Installation path updated successfully!",
    invalidPath: "Invalid path. Please choose a valid directory.",
  },
  continueButton: "Continue",
}

const complete = {
  title: "Installation Complete!",
  description: "VESK-TARVIK has been successfully installed on your system",
  messages: {
    powershellShortcut: "A shortcut to the TARVIK terminal was added to your desktop.",
    saveConfigInfo: "Save your configuration to reproduce this installation on other machines",
    postInstallInstruction: "Open the TARVIK terminal from the version manager screen to start working.",
    postInstallInstructionPosix: "You can source the activation script in any open terminal. The activation script can be found in `~/.ombrix/tools/` folder or use the icon on version manager screen of the installer.",
    configSaved: "Configuration saved to {path}",
    configSaveFailed: "Failed to save the configuration to {path}: {error}",
  },
  buttons: {
    saveConfiguration: "Save Configuration",
    home: "Home",
    exitInstaller: "Exit Installer",
  },
  dialog: {
    saveConfigTitle: "Save installation config file",
    configFileName: "rux_config.toml",
  },
}

const configSetup = {
  title: "Installation",
  back: "Back",
}

const simpleSetup = {
  title: "Easy Installation",
  back: "Back",
  preparation: {
    title: "Preparing Installation",
    checking: "Checking system requirements and prerequisites...",
  },
  ready: {
    title: "Ready to Install",
    summary: {
      version: "Version:",
      path: "Installation Path:",
      size: "Estimated Size:",
      time: "Estimated Time:",
      sizeValue: "~3.5 GB",
      timeValue: "10-45 minutes",
    },
    alert: "This will install VESK-TARVIK with default settings. The installation will include all necessary tools and dependencies.",
    startButton: "Start Installation",
  },
  installation: {
    defaultTitle: "Installing VESK-TARVIK",
    preparing: "Preparing installation...",
    steps: {
      check: {
        title: "Check",
        description: "System requirements",
      },
      prerequisites: {
        title: "Prerequisites",
        description: "Installing dependencies",
      },
      download: {
        title: "Download",
        description: "Downloading VESK-TARVIK",
      },
      extract: {
        title: "Extract",
        description: "Extracting files",
      },
      tools: {
        title: "Tools",
        description: "Installing tools",
      },
      python: {
        title: "Python",
        description: "Setting up Python",
      },
      configure: {
        title: "Configure",
        description: "Configuring environment",
      },
      complete: {
        title: "Complete",
        description: "Finalizing installation",
      },
    },
    log: "Installation Log",
  },
  complete: {
    title: "Installation Complete!",
    description: "VESK-TARVIK has been successfully installed on your system.",
    buttons: {
      documentation: "View Documentation",
      ide: "Open IDE",
      dashboard: "Go to Dashboard",
    },
    nextSteps: {
      title: "Next Steps:",
      step1: "Open the TARVIK terminal from the version manager screen.",
      step2: "Change to the folder where you keep your projects.",
      step3: "Run '{command}' to create a new project",
      step4: "Run '{command}' to build your project",
    },
    nextSteps_posix: {
      title: "Next Steps:",
      step1: "Open a new TARVIK terminal using the icon on version manager screen or by sourcing activation script in any open terminal.",
      step2: "The activation script can be found in `~/.ombrix/tools/` folder",
      step3: "Run '{command}' to activate the TARVIK environment",
      step4: "Run '{command}' to build your project",
    },
  },
  error: {
    details: "Error Details:",
    title: "Installation Failed",
    wizard: "Use Custom Installation",
    viewLogs: "View Logs",
    retry: "Try Again",
    prerequisites: {
      title: "Prerequisites Missing",
      message: "Some required dependencies are not installed.",
      windowsHint: "Click the button below to install prerequisites automatically.",
      python: {
        title: "Python Not Configured",
        message: "Python >= 3.10 < 3.14 with pip, virtualenv, and SSL support is required.",
        details: "The Python check found problems; see the results below.",
      },
    },
    path: {
      title: "Installation Folder Not Empty",
      message: "The installation folder already holds files of this version.",
      details: "Choose another folder with the custom installation, or remove the existing files.",
    },
    system: {
      title: "System Check Failed",
      message: "Failed to verify system requirements.",
    },
    versions: {
      title: "No Versions Available",
      message: "Unable to fetch available VESK-TARVIK versions.",
    },
    start: {
      title: "Failed to Start Installation",
    },
    buttons: {
      logs: "View Logs",
      retry: "Try Again",
      custom: "Use Custom Installation",
    },
  },
  messages: {
    errors: {
      logs: "Failed to open logs folder",
      docs: "Failed to open documentation",
      ide: "Failed to open the IDE",
    },
    manualHint: "Please install the prerequisites and try again.",
    macosHint: "You can install them with Homebrew: `brew install {list}`",
    linuxHint: "You can install them with your package manager, for example `sudo apt install -y {list}`",
  },
}

const installationProgress = {
  title: {
    repair: "Repair Progress",
    installation: "Installation Progress",
  },
  alert: {
    error: "Installation Error",
    repairError: "Repair Error",
  },
  fixMode: {
    title: "Repairing VESK-TARVIK Installation:",
    path: "Path:",
    description: "The installation is reinstalled in place: its files are downloaded and set up again.",
    unknownVersion: "Unknown Version",
    unknownPath: "Unknown Path",
  },
  normalMode: {
    title: "Installing VESK-TARVIK Versions:",
  },
  buttons: {
    startInstallation: "Start Installation",
    installing: "Installing...",
    goBack: "Go Back",
    completeRepair: "Complete Repair",
    completeInstallation: "Complete Installation",
  },
  currentActivity: {
    title: "Current Activity:",
    installingVersions: "Installing {count} versions:",
  },
  progress: {
    overall: "Overall Progress",
  },
  steps: {
    check: {
      title: "Check",
      description: "System requirements",
    },
    prerequisites: {
      title: "Prerequisites",
      description: "Installing dependencies",
    },
    download: {
      title: "Download",
      description: "Cloning repository",
    },
    submodules: {
      title: "Submodules",
      description: "Downloading submodules",
    },
    tools: {
      title: "Tools",
      description: "Installing development tools",
    },
    python: {
      title: "Python",
      description: "Setting up Python environment",
    },
    configure: {
      title: "Configure",
      description: "Finalizing configuration",
    },
    complete: {
      title: "Complete",
      description: "Installation complete",
    },
  },
  error: {
    title: "Error during {mode}:",
    seeLog: "For more information consult the log file.",
  },
  summary: {
    repairComplete: "Repair Complete",
    installationComplete: "Installation Complete",
    repairDescription: "The installation was repaired successfully.",
    installationDescription: "VESK-TARVIK was installed successfully.",
    repairedVersion: "Repaired Version:",
    installedVersions: "Installed Versions:",
    installationPath: "Installation Path:",
    toolsRepaired: "Tools Repaired:",
    toolsInstalled: "Tools Installed:",
  },
  log: {
    title: "Installation Log",
    entries: "({count} entries)",
  },
  preparing: "Preparing installation...",
}

const featuresSelect = {
  title: "Select VESK-TARVIK Features",
  description: "Choose which features and packages you want to install with VESK-TARVIK",
  continueButton: "Continue to Tools selection",
  summaryMultiVersion: "{versions} version(s): {details}",
  noDescription: "No description",
  noFeatures: "No features available. Please select an VESK-TARVIK version first.",
  sections: {
    required: "Required Features",
    requiredDescription: "These features are always installed.",
    optional: "Optional Features",
    optionalDescription: "Choose the features you need.",
  },
  badges: {
    required: "Required",
    optional: "Optional",
  },
  actions: {
    selectAll: "Select All",
    deselectAll: "Deselect All Optional",
  },
  summary: "Selected features",
}

const gui = {
  settings: {
    features_updated: "Selected features updated",
    tarvik_mirror_updated: "VESK-TARVIK mirror updated",
    tools_updated: "Selected tools updated",
  },
}

const wizard = {
  requirements: {
    no_tarvik_version_specified: "No VESK-TARVIK version specified",
    read_failure: "Failed to read requirements configuration",
    selection_unavailable: "Feature selection will not be available for this version.",
  },
  features: {
    selection_unavailable: "Feature selection will not be available for this version.",
  },
  tools: {
    no_tarvik_version_specified: "No VESK-TARVIK version specified",
    read_failure: "Failed to read tools configuration",
    selection_unavailable: "Tool selection will not be available for this version.",
    no_tools_available: "No tools available for the selected versions",
  },
}

const toolsSelect = {
  title: "Select Tools",
  description: "Choose which development tools to install for each VESK-TARVIK version. Required tools are pre-selected and cannot be deselected. Tools already present on your system will be reused.",
  sections: {
    required: "Required Tools",
    optional: "Optional Tools",
  },
  actions: {
    selectAll: "Select All",
    deselectAll: "Deselect All",
  },
  summaryMultiVersion: "{versions} version(s): {details}",
  continueButton: "Continue",
  noTools: "No tools available for the selected configuration.",
  noOptionalTools: "No optional tools available for this version.",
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
