import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import { NDropdown, NModal } from 'naive-ui'
import App from '../../src/App.vue'
import { createTranslator, messages } from '../../src/i18n/index.js'
import { createAppRouter } from '../../src/router.js'
import { installationGuard } from '../../src/installationGuard.js'
import { installRuxMock } from '../../src/bridge/mock.js'
import { useAppStore } from '../../src/stores/app.js'

const machine = (overrides = {}) => ({
  get_operating_system: 'linux-debian',
  get_system_arch: 'x86_64',
  cpu_count: 4,
  get_system_info: 'OS: Debian 12 | Architecture: x86_64 | Kernel: 6.1',
  get_app_info: { version: '0.11.1' },
  check_elevated_permissions: false,
  check_prerequisites_detailed: { all_ok: true, missing: [], can_verify: true },
  get_tarvik_mirror_urls: { mirrors: [], selected: '' },
  get_tarvik_mirror_latency_entries: { entries: [] },
  get_tools_mirror_urls: { mirrors: [], selected: '' },
  get_tools_mirror_latency_entries: { entries: [] },
  get_pypi_mirror_urls: { mirrors: [], selected: '' },
  get_pypi_mirror_latency_entries: { entries: [] },
  set_locale: null,
  'plugin:app|version': '0.11.1',
  fetch_json_from_url: { tag_name: 'v0.11.1' },
  get_logs_folder: '/logs',
  show_in_folder: null,
  'plugin:opener|open_url': null,
  ...overrides,
})

let mock
let wrapper
let router

async function start(fixtures, path = '/') {
  mock = installRuxMock(fixtures)
  const pinia = createPinia()
  const translator = createTranslator('en')
  router = createAppRouter(createMemoryHistory())
  wrapper = mount(App, { global: { plugins: [translator, pinia, router] }, attachTo: document.body })
  await router.push(path)
  await router.isReady()
  await flushPromises()
  return { translator, pinia, app: useAppStore(pinia) }
}

async function pass(ms) {
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
}

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  installationGuard.setInstallationRunning(false)
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
  vi.useRealTimers()
  vi.restoreAllMocks()
  installationGuard.setInstallationRunning(false)
})

describe('start-up', () => {
  it('shows the splash for 1500 ms, does the start-up work at 100 ms, then sends the language', async () => {
    await start(machine())
    expect(wrapper.find('.splash-screen').exists()).toBe(true)
    expect(wrapper.find('.app-header').exists()).toBe(false)
    expect(wrapper.find('.app-footer').exists()).toBe(false)
    expect(wrapper.find('[data-id="screen-Welcome"]').exists()).toBe(true)
    // Only the first screen has asked anything yet: its system information and installation status.
    const startWork = ['check_prerequisites_detailed', 'get_tarvik_mirror_urls', 'set_locale']
    expect(mock.calls.filter((c) => startWork.includes(c.command))).toHaveLength(0)

    await pass(100)
    const startup = mock.calls.map((c) => c.command)
    expect(startup).toContain('get_operating_system')
    expect(startup).toContain('check_prerequisites_detailed')
    expect(startup).toContain('get_tarvik_mirror_urls')
    expect(mock.callsOf('set_locale')).toHaveLength(0)

    await pass(1399)
    expect(mock.callsOf('set_locale')).toHaveLength(0)
    await pass(1)
    expect(mock.callsOf('set_locale').map((c) => c.args)).toEqual([{ locale: 'en' }])
    expect(wrapper.find('.app-header').exists()).toBe(true)
    expect(wrapper.find('.app-footer').exists()).toBe(true)
    expect(localStorage.getItem('app-language')).toBeNull()
  })

  it('starts no prerequisites check when the system information cannot be loaded', async () => {
    await start(machine({ get_system_arch: { reject: 'uname failed' } }))
    await pass(100)
    expect(mock.callsOf('check_prerequisites_detailed')).toHaveLength(0)
    expect(mock.callsOf('get_tarvik_mirror_urls')).toHaveLength(1)
  })

  it.each([
    ['elevated', true, machine(), 1],
    ['not elevated', false, machine(), 0],
    ['elevated, though set_locale fails', true, machine({ set_locale: { reject: 'no catalogue' } }), 1],
  ])('adds the elevation warning when %s', async (_, elevated, fixtures, count) => {
    await start({ ...fixtures, check_elevated_permissions: elevated })
    await pass(1500)
    const banners = wrapper.findAll('[data-id="warning-elevation-warning"]')
    expect(banners).toHaveLength(count)
    if (count) {
      expect(banners[0].text()).toContain('Elevated Permissions Detected')
      expect(banners[0].text()).toContain('Running with elevated privileges (sudo/root) is not recommended.')
    }
  })

  it.each([
    ['during the splash', 800],
    ['long after the splash', 20000],
  ])('shows the elevation warning for an answer that arrives %s', async (_, at) => {
    let answer
    await start(machine({ check_elevated_permissions: () => new Promise((resolve) => (answer = resolve)) }))
    await pass(at)
    expect(wrapper.find('[data-id="warning-elevation-warning"]').exists()).toBe(false)
    answer(true)
    await pass(1600)
    expect(wrapper.findAll('[data-id="warning-elevation-warning"]')).toHaveLength(1)
  })

  it('shows a warning added during the splash once the splash has closed, and dismisses it', async () => {
    const { app } = await start(machine())
    app.addWarning({ id: 'early', type: 'info', title: 'Early news', message: '' })
    await pass(10)
    expect(wrapper.find('[data-id="warning-early"]').exists()).toBe(false)
    await pass(1500)
    expect(wrapper.find('[data-id="warning-early"]').text()).toBe('Early news')
    expect(wrapper.find('.warning-message').exists()).toBe(false)
    await wrapper.find('[aria-label="Dismiss"]').trigger('click')
    expect(app.warnings).toHaveLength(0)
  })
})

describe('language', () => {
  it.each([
    [null, 'en', '🇺🇸 English', 'VESK-TARVIK Installation Manager'],
    ['cn', 'cn', '🇨🇳 中文', 'VESK-TARVIK 安装管理器'],
    ['fr', 'fr', '🇺🇸 English', 'VESK-TARVIK Installation Manager'],
  ])('starts from the stored value %j', async (stored, sent, label, title) => {
    if (stored) localStorage.setItem('app-language', stored)
    await start(machine())
    await pass(1500)
    expect(wrapper.find('[data-id="language-menu"]').text()).toBe(label)
    expect(wrapper.find('.header-title').text()).toBe(title)
    expect(mock.callsOf('set_locale').map((c) => c.args.locale)).toEqual([sent])
  })

  it('shows the elevation banner in the language chosen after it was put up', async () => {
    await start(machine({ check_elevated_permissions: true }))
    await pass(1500)
    const banner = () => wrapper.find('[data-id="warning-elevation-warning"]').text()
    expect(banner()).toContain(messages.en.warnings.elevation.title)
    wrapper.findComponent(NDropdown).vm.$emit('select', 'cn')
    await flushPromises()
    expect(banner()).toContain(messages.cn.warnings.elevation.title)
    expect(banner()).toContain(messages.cn.warnings.elevation.posix)
    expect(banner()).not.toContain(messages.en.warnings.elevation.title)
  })

  it('switches at once, stores the choice and tells the backend', async () => {
    await start(machine())
    await pass(1500)
    wrapper.findComponent(NDropdown).vm.$emit('select', 'cn')
    await flushPromises()
    expect(wrapper.find('.header-title').text()).toBe('VESK-TARVIK 安装管理器')
    expect(wrapper.find('[data-id="language-menu"]').text()).toBe('🇨🇳 中文')
    expect(wrapper.find('.welcome-title').text()).toBe('欢迎使用 VESK-TARVIK 安装管理器')
    expect(localStorage.getItem('app-language')).toBe('cn')
    expect(mock.callsOf('set_locale').map((c) => c.args.locale)).toEqual(['en', 'cn'])
  })
})

describe('routes and the guard', () => {
  it.each([
    ['/', 'Welcome'],
    ['/no/such/screen', 'Welcome'],
    ['/version-management', 'VersionManagement'],
    ['/installation-progress?mode=fix&id=1', 'SimpleInstallatioProgressWrapper'],
    ['/wizard/7', 'WizardStep'],
  ])('%s shows %s', async (path, screen) => {
    await start(machine(), path)
    expect(wrapper.find(`[data-id="screen-${screen}"]`).exists()).toBe(true)
  })

  it('refuses every navigation while an installation runs', async () => {
    await start(machine(), '/installation-progress')
    await pass(1500)
    installationGuard.setInstallationRunning(true)
    await wrapper.find('[data-id="header-brand"]').trigger('click')
    await router.push('/version-management').catch(() => {})
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/installation-progress')
    installationGuard.setInstallationRunning(false)
    await wrapper.find('[data-id="header-brand"]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/welcome')
  })
})

describe('update notice', () => {
  it.each([
    ['v0.12.0', true],
    ['0.11.1', false],
    ['v0.11.1', false],
    ['0.11.0', false],
    ['0.11.2-rc1', false],
    ['', false],
    [undefined, false],
  ])('a release tagged %j shows the ribbon: %s', async (tag, shown) => {
    await start(machine({ fetch_json_from_url: tag === undefined ? { name: 'x' } : { tag_name: tag } }))
    await pass(1500)
    expect(wrapper.find('[data-id="update-ribbon"]').exists()).toBe(shown)
    if (shown) expect(wrapper.find('[data-id="update-ribbon"]').text()).toContain('v0.12.0')
  })

  it('reads the release description at the configured address, and a failure shows nothing', async () => {
    await start(machine({ fetch_json_from_url: { reject: 'HTTP 404' } }))
    await pass(1500)
    expect(mock.callsOf('fetch_json_from_url')[0].args.url).toMatch(/\/dl\/rux\/rux_unified_release\.json$/)
    expect(wrapper.find('[data-id="update-ribbon"]').exists()).toBe(false)
  })

  it('hides the ribbon with its close button without opening the dialog', async () => {
    await start(machine({ fetch_json_from_url: { tag_name: 'v1.0.0' } }))
    await pass(1500)
    await wrapper.find('[data-id="update-ribbon-close"]').trigger('click')
    expect(wrapper.find('[data-id="update-ribbon"]').exists()).toBe(false)
    expect(document.querySelector('[data-id="update-dialog"]')).toBeNull()
  })

  it('offers the apt command and the download page in its dialog', async () => {
    await start(machine({ fetch_json_from_url: { tag_name: 'v1.0.0' }, 'plugin:shell|open': null }))
    await pass(1500)
    await wrapper.find('[data-id="update-ribbon"]').trigger('click')
    await flushPromises()
    const dialog = document.querySelector('[data-id="update-dialog"]')
    expect(dialog.textContent).toContain('Current version: v0.11.1')
    expect(dialog.textContent).toContain('Latest version: v1.0.0')
    expect(dialog.querySelector('[data-id="update-apt"] code').textContent).toBe('sudo apt update && sudo apt upgrade rux')
    dialog.querySelector('[data-id="update-download"]').click()
    await flushPromises()
    expect(mock.callsOf('plugin:shell|open')[0].args.path).toMatch(/\/dl\/rux\/index\.html$/)
    document.querySelector('[data-id="update-dismiss"]').click()
    await flushPromises()
    expect(wrapper.find('[data-id="update-ribbon"]').exists()).toBe(false)
  })
})

describe('footer', () => {
  it('shows the program version and opens the logs folder', async () => {
    await start(machine())
    await pass(1500)
    expect(wrapper.find('[data-id="footer-version"]').text()).toBe('VESK-TARVIK Installation Manager v0.11.1')
    await wrapper.find('[data-id="footer-logs"]').trigger('click')
    await flushPromises()
    expect(mock.callsOf('show_in_folder').map((c) => c.args)).toEqual([{ path: '/logs' }])
    expect(document.body.textContent).toContain('Logs folder opened')
  })

  it('reports a logs folder it cannot get', async () => {
    await start(machine({ get_logs_folder: { reject: 'no data dir' } }))
    await pass(1500)
    await wrapper.find('[data-id="footer-logs"]').trigger('click')
    await flushPromises()
    expect(mock.callsOf('show_in_folder')).toHaveLength(0)
    expect(document.body.textContent).toContain('Failed to open logs folder')
  })

  it('opens the issue form with "Unknown" system information when it could not be loaded', async () => {
    await start(machine({ get_system_info: { reject: 'uname failed' } }))
    await pass(1500)
    await wrapper.find('[data-id="footer-report"]').trigger('click')
    await flushPromises()
    expect(document.querySelector('[data-id="report-os"]').textContent).toBe('Unknown')
    document.querySelector('[data-id="report-generate"]').click()
    await flushPromises()
    const url = new URL(mock.callsOf('plugin:opener|open_url')[0].args.url)
    expect(url.pathname).toMatch(/\/issues\/new$/)
    expect(url.searchParams.get('title')).toBe('[Bug Report] Issue with VESK-TARVIK Installation')
    const body = url.searchParams.get('body').split('\n')
    expect(body).toHaveLength(20)
    expect(body[1]).toBe('- **OS info**: Unknown')
    expect(body[2]).toBe('- **App Version**: …')
    expect(wrapper.findAllComponents(NModal).map((m) => m.props('show'))).not.toContain(true)
  })

  it('keeps the report dialog open and names the error when the form cannot be opened', async () => {
    await start(machine({ 'plugin:opener|open_url': { reject: 'not allowed' } }))
    await pass(1500)
    await wrapper.find('[data-id="footer-report"]').trigger('click')
    await flushPromises()
    document.querySelector('[data-id="report-generate"]').click()
    await flushPromises()
    expect(document.querySelector('[data-id="report-dialog"]')).not.toBeNull()
    expect(document.body.textContent).toContain('Failed to generate report: not allowed')
  })
})
