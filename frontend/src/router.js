import { createRouter, createWebHashHistory } from 'vue-router'
import { installationGuard } from './installationGuard.js'
import Welcome from './views/Welcome.vue'
import VersionManagement from './views/VersionManagement.vue'
import BasicInstaller from './views/BasicInstaller.vue'
import OfflineInstaller from './views/OfflineInstaller.vue'
import SimpleSetup from './views/SimpleSetup.vue'
import SimpleInstallatioProgressWrapper from './views/SimpleInstallatioProgressWrapper.vue'
import WizardStep from './views/WizardStep.vue'

/** The route table: path, name, screen and the message key of its title. */
export const routes = [
  { path: '/', redirect: '/welcome', meta: { titleKey: 'routes.welcome' } },
  { path: '/welcome', name: 'Welcome', component: Welcome, meta: { titleKey: 'routes.welcome' } },
  {
    path: '/version-management',
    name: 'VersionManagement',
    component: VersionManagement,
    meta: { titleKey: 'routes.versionManagement' },
  },
  {
    path: '/basic-installer',
    name: 'BasicInstaller',
    component: BasicInstaller,
    meta: { titleKey: 'routes.installationOptions' },
  },
  {
    path: '/offline-installer',
    name: 'OfflineInstaller',
    component: OfflineInstaller,
    meta: { titleKey: 'routes.offlineInstallation' },
  },
  { path: '/simple-setup', name: 'SimpleSetup', component: SimpleSetup, meta: { titleKey: 'routes.easyInstallation' } },
  {
    path: '/installation-progress',
    name: 'InstallationProgress',
    component: SimpleInstallatioProgressWrapper,
    meta: { titleKey: 'routes.installationProgress' },
  },
  { path: '/wizard/:step', name: 'Wizard', component: WizardStep, meta: { titleKey: 'routes.configurationWizard' } },
  { path: '/:pathMatch(.*)*', redirect: '/welcome', meta: { titleKey: 'routes.fallbackRedirect' } },
]

/** Refuses every navigation while an installation runs. */
export function installationNavigationGuard() {
  return !installationGuard.installationRunning
}

export function createAppRouter(history = createWebHashHistory()) {
  const router = createRouter({ history, routes })
  router.beforeEach(installationNavigationGuard)
  return router
}
