import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import Welcome from '../../src/views/Welcome.vue'
import { finders, gate, id, mountScreen, pass, toasts, useScreenTests } from './support/screen.js'

const system = {
  get_operating_system: 'linux-debian',
  get_system_arch: 'x86_64',
  cpu_count: 8,
  get_system_info: 'OS: Debian 12',
  get_app_info: { version: '0.11.1' },
  check_elevated_permissions: false,
}

const record = (n) => ({ id: `id-${n}`, name: `v5.${n}`, path: `/home/u/.ombrix/v5.${n}` })

const welcomeBackend = (overrides = {}) => ({
  ...system,
  get_installed_versions: [record(4), record(3)],
  scan_for_archives: ['/dl/tarvik-v5.4.tar.zst', '/dl/tarvik-v5.3.tar.zst'],
  get_app_settings: { first_run: true, skip_welcome: false, usage_statistics: true },
  save_app_settings: null,
  ...overrides,
})

let view
let mock
let router

async function open(component, fixtures, path) {
  ;({ wrapper: view, mock, router } = await mountScreen(component, { fixtures, path }))
}
const { exists, text } = finders(() => view)

useScreenTests(() => {
  const mounted = view
  view = undefined
  return mounted
})

describe('welcome: status check and skip', () => {
  it('checks one call after the other and shows every card for installations and archives', async () => {
    await open(Welcome, welcomeBackend(), '/welcome')
    expect(exists('status-check')).toBe(true)
    const order = mock.calls.map((c) => c.command).filter((c) => !Object.hasOwn(system, c))
    expect(order).toEqual(['get_installed_versions', 'scan_for_archives', 'get_app_settings'])
    await pass(500)
    expect(exists('status-check')).toBe(false)
    expect(view.find('.welcome-title').text()).toBe('Welcome to VESK-TARVIK Installation Manager')
    expect(text('welcome-subtitle')).toBe('Choose how you want to proceed:')
    expect(text('manage-versions-card')).toContain('View and manage your 2 installed VESK-TARVIK version(s)')
    expect(text('manage-versions-button')).toBe('Open Dashboard')
    expect(text('offline-installer-card')).toContain('2 archive(s) detected in current directory')
    expect(text('new-installation-card')).toContain('Install VESK-TARVIK development environment')
    expect(router.currentRoute.value.path).toBe('/welcome')
  })

  it.each([
    ['installations and archives', {}, '/version-management'],
    ['archives only', { get_installed_versions: [] }, '/offline-installer'],
    ['neither', { get_installed_versions: null, scan_for_archives: [] }, '/basic-installer'],
  ])('skip set, not a first run, with %s: replaces itself after 500 ms', async (_, overrides, target) => {
    await open(Welcome, welcomeBackend({ get_app_settings: { first_run: false, skip_welcome: true, usage_statistics: true }, ...overrides }), '/welcome')
    const before = window.history.length
    await pass(499)
    expect(router.currentRoute.value.path).toBe('/welcome')
    await pass(1)
    expect(router.currentRoute.value.path).toBe(target)
    expect(window.history.length).toBe(before)
    if (target === '/offline-installer') {
      expect(JSON.parse(router.currentRoute.value.query.archives)).toEqual(['/dl/tarvik-v5.4.tar.zst', '/dl/tarvik-v5.3.tar.zst'])
    }
  })

  it('replaces the history entry instead of adding one', async () => {
    await open(Welcome, welcomeBackend({ get_app_settings: { first_run: false, skip_welcome: true, usage_statistics: true } }), '/welcome')
    const replace = vi.spyOn(router, 'replace')
    const push = vi.spyOn(router, 'push')
    await pass(500)
    expect(replace).toHaveBeenCalledWith('/version-management')
    expect(push).not.toHaveBeenCalled()
  })

  it('shows the cards when skip is set but the first run was never saved', async () => {
    await open(Welcome, welcomeBackend({ get_app_settings: { first_run: true, skip_welcome: true, usage_statistics: true } }), '/welcome')
    await pass(600)
    expect(router.currentRoute.value.path).toBe('/welcome')
    expect(exists('new-installation-card')).toBe(true)
    expect(view.find(`${id('dont-show-again-checkbox')}`).classes()).toContain('n-checkbox--checked')
  })

  it('stops at a rejected archive scan: no archive card, no skip, no settings read, usage stays ticked', async () => {
    await open(
      Welcome,
      welcomeBackend({ scan_for_archives: { reject: 'cannot read folder' }, get_app_settings: { first_run: false, skip_welcome: true, usage_statistics: false } }),
      '/welcome',
    )
    await pass(600)
    expect(mock.callsOf('get_app_settings')).toHaveLength(0)
    expect(exists('offline-installer-card')).toBe(false)
    expect(exists('manage-versions-card')).toBe(true)
    expect(router.currentRoute.value.path).toBe('/welcome')
    expect(view.find(id('allow-usage-tracking-checkbox')).classes()).toContain('n-checkbox--checked')
    expect(console.error).toHaveBeenCalledWith('Failed to check installation status:', 'cannot read folder')
  })

  it('shows only the new-installation card when the first call is rejected', async () => {
    await open(Welcome, welcomeBackend({ get_installed_versions: { reject: 'registry broken' } }), '/welcome')
    await pass(600)
    expect(view.findAll('.decision-card')).toHaveLength(1)
    expect(exists('new-installation-card')).toBe(true)
    expect(text('welcome-subtitle')).toBe('Get started with VESK-TARVIK development environment:')
  })

  it('reads an absent usage setting as not allowed', async () => {
    await open(Welcome, welcomeBackend({ get_app_settings: { first_run: true, skip_welcome: false } }), '/welcome')
    await pass(600)
    expect(view.find(id('allow-usage-tracking-checkbox')).classes()).not.toContain('n-checkbox--checked')
  })
})

describe('welcome: preferences and leaving', () => {
  async function ready(overrides) {
    await open(Welcome, welcomeBackend(overrides), '/welcome')
    await pass(600)
  }

  it('saves nothing when leaving with the defaults', async () => {
    await ready()
    await view.find(id('new-installation-card')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('save_app_settings')).toHaveLength(0)
    expect(router.currentRoute.value.path).toBe('/basic-installer')
  })

  it('saves skip off and usage off when leaving with usage unticked, then goes on', async () => {
    await ready()
    await view.find(`${id('allow-usage-tracking-checkbox')}`).trigger('click')
    await flushPromises()
    mock.calls.length = 0
    await view.find(id('manage-versions-button')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('save_app_settings').map((c) => c.args)).toEqual([
      { firstRun: false, skipWelcome: false, usageStatistics: false },
    ])
    expect(router.currentRoute.value.path).toBe('/version-management')
  })

  it('saves the skip choice on leaving and goes on even when the save fails', async () => {
    await ready({ save_app_settings: { reject: 'disk full' } })
    await view.find(id('dont-show-again-checkbox')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('save_app_settings')).toHaveLength(0)
    await view.find(id('offline-installer-card')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('save_app_settings').map((c) => c.args)).toEqual([
      { firstRun: false, skipWelcome: true, usageStatistics: true },
    ])
    expect(router.currentRoute.value.path).toBe('/offline-installer')
    expect(JSON.parse(router.currentRoute.value.query.archives)).toHaveLength(2)
    expect(console.error).toHaveBeenCalledWith('Failed to save preferences:', 'disk full')
  })

  it('saves each change of the usage box at once, thanking before and confirming the opt-out after the save', async () => {
    const save = gate(null)
    await ready({ save_app_settings: save.fixture })
    await view.find(id('allow-usage-tracking-checkbox')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('save_app_settings').map((c) => c.args)).toEqual([
      { firstRun: false, skipWelcome: false, usageStatistics: false },
    ])
    expect(toasts()).not.toContain('You have disabled usage tracking.')
    save.release()
    await flushPromises()
    expect(toasts()).toContain('You have disabled usage tracking.')
  })

  it('thanks at once when usage is ticked again', async () => {
    await ready({ get_app_settings: { first_run: true, skip_welcome: false, usage_statistics: false } })
    await view.find(id('allow-usage-tracking-checkbox')).trigger('click')
    expect(toasts()).toContain('Thank you for allowing usage tracking!')
    await flushPromises()
    expect(mock.callsOf('save_app_settings').at(-1).args.usageStatistics).toBe(true)
  })

  it('links the usage documentation in a new browsing context without opener or referrer', async () => {
    await ready()
    const link = view.find(id('tracking-docs-link'))
    expect(link.text()).toBe('Learn more about usage tracking in our documentation')
    expect(link.attributes('target')).toBe('_blank')
    expect(link.attributes('rel')).toBe('noopener noreferrer')
    expect(link.attributes('href')).toMatch(/#privacy-and-data-collection$/)
  })
})

