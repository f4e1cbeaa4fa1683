// The page's navigation lock: while an installation runs on the installation
// progress screen, the router refuses every navigation.
import { reactive } from 'vue'

export const installationGuard = reactive({
  installationRunning: false,
  setInstallationRunning(value) {
    this.installationRunning = value === true
  },
})
