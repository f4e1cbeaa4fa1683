import { describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { NCheckbox, NModal } from 'naive-ui'
import VersionManagement from '../../src/views/VersionManagement.vue'
import { finders, id, mountScreen, toasts, useScreenTests } from './support/screen.js'
import { recordedStream } from './support/streams.js'
import { messages } from '../../src/i18n/index.js'

const system = {
  get_operating_system: 'linux-debian',
  get_system_arch: 'x86_64',
  cpu_count: 8,
  get_system_info: 'OS: Debian 12',
  get_app_info: { version: '0.11.1' },
  check_elevated_permissions: false,
}

const record = (n, extra = {}) => ({
  id: `id-${n}`,
  name: `v5.${n}`,
  path: `/home/u/.ombrix/v5.${n}`,
  activationScript: `/home/u/.ombrix/tools/activate_tarvik_v5.${n}.sh`,
  ...extra,
})

let view
let mock
let router
let translator

async function open(component, fixtures, path) {
  ;({ wrapper: view, mock, router, translator } = await mountScreen(component, { fixtures, path }))
}
const { exists, text } = finders(() => view)

useScreenTests(() => {
  const mounted = view
  view = undefined
  return mounted
})

const vmBackend = (overrides = {}) => ({
  ...system,
  get_installed_versions: [record(4), record(3)],
  open_terminal_with_script: true,
  rename_installation: true,
  remove_installation: true,
  show_in_folder: null,
  purge_all_installations: true,
  ...overrides,
})

describe('version management', () => {
  async function ready(overrides) {
    await open(VersionManagement, vmBackend(overrides), '/version-management')
  }
  const dialogButton = (label) =>
    [...document.querySelectorAll('.n-dialog__action .n-button')].find((b) => b.textContent.trim() === label)
  // The kit's focus trap inside a dialog does not settle in happy-dom, so the box is ticked through its component.
  const tickPurgeBox = async () => {
    view.findAllComponents(NCheckbox).find((c) => c.attributes('data-id') === 'purge-all-confirm-checkbox').vm.$emit('update:checked', true)
    await flushPromises()
  }
  const modalShown = (index) => view.findAllComponents(NModal)[index].props('show')
  const click = async (element) => {
    element.click()
    await flushPromises()
  }

  it('shows one card per record in order with its name and path', async () => {
    await ready()
    expect(text('version-management-title')).toBe('VESK-TARVIK Version Management')
    expect(view.findAll('.version-card').map((c) => c.attributes('data-id'))).toEqual(['version-card-id-4', 'version-card-id-3'])
    expect(text('version-name-id-4')).toBe('v5.4')
    expect(text('version-path-id-3')).toBe('/home/u/.ombrix/v5.3')
    expect(exists('purge-all-button')).toBe(true)
    expect(exists('no-versions-installed-empty-state')).toBe(false)
  })

  it.each([
    ['an empty list', []],
    ['no answer', null],
  ])('shows the empty state for %s and hides the purge', async (_, list) => {
    await ready({ get_installed_versions: list })
    expect(text('no-versions-installed-empty-state')).toContain('No VESK-TARVIK versions installed')
    expect(exists('purge-all-button')).toBe(false)
    await view.find(id('install-new-version-button')).trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/basic-installer')
  })

  it('reports a list that cannot be loaded', async () => {
    await ready({ get_installed_versions: { reject: 'no registry' } })
    expect(toasts()).toContain('Failed to load installed versions')
  })

  it.each([
    [true, 'TARVIK terminal opened'],
    [false, 'TARVIK terminal could not be opened'],
    [{ reject: 'no terminal' }, 'TARVIK terminal could not be opened'],
  ])('opens a terminal with the activation script (answer %j)', async (answer, toast) => {
    await ready({ open_terminal_with_script: answer })
    await view.find(id('open-tarvik-terminal-button-id-3')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('open_terminal_with_script').map((c) => c.args)).toEqual([
      { scriptPath: '/home/u/.ombrix/tools/activate_tarvik_v5.3.sh' },
    ])
    expect(toasts()).toContain(toast)
  })

  it('opens the folder and reports a failure', async () => {
    await ready({ show_in_folder: { reject: 'no file manager' } })
    await view.find(id('open-in-explorer-button-id-4')).trigger('click')
    await flushPromises()
    expect(mock.callsOf('show_in_folder').map((c) => c.args)).toEqual([{ path: '/home/u/.ombrix/v5.4' }])
    expect(toasts()).toContain('Failed to open folder')
  })

  it('renames as typed and reloads the list', async () => {
    await ready()
    await view.find(id('rename-version-button-id-4')).trigger('click')
    await flushPromises()
    const input = document.querySelector(`${id('rename-version-input')} input`)
    expect(input.value).toBe('v5.4')
    mock.fixtures.get_installed_versions = [record(4, { name: ' work copy ' }), record(3)]
    input.value = ' work copy '
    input.dispatchEvent(new Event('input'))
    await flushPromises()
    await click(dialogButton('Rename'))
    expect(mock.callsOf('rename_installation').map((c) => c.args)).toEqual([{ id: 'id-4', newName: ' work copy ' }])
    expect(toasts()).toContain('Installation renamed successfully')
    expect(mock.callsOf('get_installed_versions')).toHaveLength(2)
    expect(text('version-name-id-4')).toBe('work copy')
  })

  it('renames on Enter in the field', async () => {
    await ready()
    await view.find(id('rename-version-button-id-3')).trigger('click')
    await flushPromises()
    const input = document.querySelector(`${id('rename-version-input')} input`)
    input.dispatchEvent(new KeyboardEvent('keyup', { key: 'Enter', bubbles: true }))
    await flushPromises()
    expect(mock.callsOf('rename_installation').map((c) => c.args)).toEqual([{ id: 'id-3', newName: 'v5.3' }])
  })

  it('keeps the old name when the rename answers false, and closes the dialog', async () => {
    await ready({ rename_installation: false })
    await view.find(id('rename-version-button-id-4')).trigger('click')
    await flushPromises()
    await click(dialogButton('Rename'))
    expect(toasts()).toContain('Failed to rename installation')
    expect(mock.callsOf('get_installed_versions')).toHaveLength(1)
    expect(text('version-name-id-4')).toBe('v5.4')
    expect(modalShown(0)).toBe(false)
  })

  it('shows a name holding markup as text in the remove dialog and removes the last record', async () => {
    const name = '<img src=x onerror=alert(1)>'
    await ready({ get_installed_versions: [record(4, { name })] })
    await view.find(id('remove-version-button-id-4')).trigger('click')
    await flushPromises()
    const dialog = document.querySelector(id('remove-version-modal'))
    expect(dialog.querySelector('img')).toBeNull()
    expect(dialog.querySelector('strong').textContent).toBe(name)
    expect(dialog.textContent).toContain('This will permanently delete the installation at:')
    expect(dialog.querySelector('code').textContent).toBe('/home/u/.ombrix/v5.4')
    mock.fixtures.get_installed_versions = []
    await click(dialogButton('Remove'))
    expect(mock.callsOf('remove_installation').map((c) => c.args)).toEqual([{ id: 'id-4' }])
    expect(toasts()).toContain('Installation removed successfully')
    expect(exists('no-versions-installed-empty-state')).toBe(true)
    expect(exists('purge-all-button')).toBe(false)
  })

  it.each([
    [false, 'Failed to remove installation'],
    [{ reject: 'busy' }, 'Failed to remove installation: busy'],
  ])('reports a removal answered %j and keeps the list', async (answer, toast) => {
    await ready({ remove_installation: answer })
    await view.find(id('remove-version-button-id-3')).trigger('click')
    await flushPromises()
    await click(dialogButton('Remove'))
    expect(toasts()).toEqual([toast])
    expect(mock.callsOf('get_installed_versions')).toHaveLength(1)
  })

  it('opens the repair on the progress screen without starting it here', async () => {
    const name = '<b>v5.4</b>'
    await ready({ get_installed_versions: [record(4, { name })] })
    await view.find(id('fix-version-button-id-4')).trigger('click')
    await flushPromises()
    const dialog = document.querySelector(id('fix-version-modal'))
    expect(dialog.querySelector('b')).toBeNull()
    expect(dialog.textContent).toContain(`Are you sure you want to reinstall ${name}?`)
    expect(dialog.textContent).toContain('This will permanently delete all changes.')
    await click(dialogButton('Reinstall'))
    expect(mock.callsOf('fix_installation')).toHaveLength(0)
    expect(toasts()).toContain('Repair process started')
    expect(router.currentRoute.value.path).toBe('/installation-progress')
    expect(router.currentRoute.value.query).toEqual({
      mode: 'fix',
      id: 'id-4',
      name,
      path: '/home/u/.ombrix/v5.4',
      autotrack: 'true',
    })
    // The one-shot request that the progress screen takes when it is drawn.
    expect(router.options.history.state.repairRequest).toBe('id-4')
  })

  it('asks for the confirmation before a purge and sends nothing without it', async () => {
    await ready()
    await view.find(id('purge-all-button')).trigger('click')
    await flushPromises()
    const dialog = document.querySelector(id('purge-all-modal'))
    expect(dialog.textContent).toContain('This will remove ALL VESK-TARVIK installations!')
    expect([...dialog.querySelectorAll('li')].map((li) => li.textContent)).toEqual([
      'v5.4 (/home/u/.ombrix/v5.4)',
      'v5.3 (/home/u/.ombrix/v5.3)',
    ])
    await click(dialogButton('Purge All'))
    expect(toasts()).toContain('Please confirm the action')
    expect(mock.callsOf('purge_all_installations')).toHaveLength(0)
    expect(modalShown(3)).toBe(true)
  })

  it.each([
    [true, 'All installations removed'],
    [false, 'Failed to purge installations: Some versions failed to remove. Check logs for details.'],
  ])('purges (answer %j), reports it and reloads the list', async (answer, toast) => {
    await ready({ purge_all_installations: answer })
    await view.find(id('purge-all-button')).trigger('click')
    await flushPromises()
    await tickPurgeBox()
    mock.fixtures.get_installed_versions = answer ? [] : [record(3)]
    await click(dialogButton('Purge All'))
    expect(mock.callsOf('purge_all_installations')).toHaveLength(1)
    expect(toasts()).toContain(toast)
    expect(mock.callsOf('get_installed_versions')).toHaveLength(2)
    expect(view.findAll('.version-card')).toHaveLength(answer ? 0 : 1)
  })

  // The backend's own runs, as its tests recorded them: a removal and a purge
  // that kept checkouts without their mark tell which folder they kept and
  // why before they answer; the screen shows those lines beside its own text.
  const replaying = (name) => {
    const stream = recordedStream(name)
    const fixture = (_args, backend) => {
      for (const [event, payload] of stream.events) backend.emit(event, payload)
      return stream.answer.resolved
    }
    const kept = stream.events.filter(([event]) => event === 'kept-notice').map(([, payload]) => payload.message)
    return { fixture, kept }
  }

  it('shows the folder a removal kept, and why, beside "Installation removed successfully"', async () => {
    const { fixture, kept } = replaying('remove-kept-checkout')
    expect(kept).toHaveLength(1)
    expect(kept[0]).toMatch(/^Removed the record of version first; kept its folder \/home\/user\/.*: it carries no mark of rux's/)
    await ready({ remove_installation: fixture })
    await view.find(id('remove-version-button-id-4')).trigger('click')
    await flushPromises()
    await click(dialogButton('Remove'))
    expect(toasts()).toEqual(['Installation removed successfully', kept[0]])
    // A removal that keeps nothing shows the success text alone.
    mock.fixtures.remove_installation = true
    const before = toasts().length
    await view.find(id('remove-version-button-id-3')).trigger('click')
    await flushPromises()
    await click(dialogButton('Remove'))
    expect(toasts().slice(before)).toEqual(['Installation removed successfully'])
  })

  it('shows each folder a purge kept beside "All installations removed"', async () => {
    const { fixture, kept } = replaying('purge-kept-checkouts')
    expect(kept).toHaveLength(2)
    await ready({ purge_all_installations: fixture })
    await view.find(id('purge-all-button')).trigger('click')
    await flushPromises()
    await tickPurgeBox()
    await click(dialogButton('Purge All'))
    expect(toasts()).toEqual(['All installations removed', ...kept])
  })

  // While the key of rux's marks is not usable the backend removes nothing
  // and rejects with the key's text: the screen shows that text, not a
  // partial failure, and keeps the list.
  it.each([
    ['remove-key-unusable', 'remove_installation', 'Failed to remove installation: '],
    ['purge-key-unusable', 'purge_all_installations', 'Failed to purge installations: '],
  ])('shows why nothing was removed while the key is not usable (%s)', async (name, command, prefix) => {
    const stream = recordedStream(name)
    expect(stream.events).toEqual([])
    expect(stream.answer.rejected).toMatch(/^Not using \/home\/user\/.* as the key of rux's marks: /)
    await ready({ [command]: { reject: stream.answer.rejected } })
    if (command === 'remove_installation') {
      await view.find(id('remove-version-button-id-4')).trigger('click')
      await flushPromises()
      await click(dialogButton('Remove'))
    } else {
      await view.find(id('purge-all-button')).trigger('click')
      await flushPromises()
      await tickPurgeBox()
      await click(dialogButton('Purge All'))
    }
    expect(toasts()).toEqual([prefix + stream.answer.rejected])
    expect(view.findAll('.version-card')).toHaveLength(2)
  })

  it('tells a purge that left versions behind in the language on screen', async () => {
    await ready({ purge_all_installations: false })
    translator.locale.value = 'cn'
    await flushPromises()
    await view.find(id('purge-all-button')).trigger('click')
    await flushPromises()
    await tickPurgeBox()
    await click(dialogButton(messages.cn.versionManagement.modals.purge.confirmButton))
    const { purge, purgePartial } = messages.cn.versionManagement.messages.error
    expect(toasts()).toEqual([purge.replace('{error}', purgePartial)])
    expect(purgePartial).not.toBe(messages.en.versionManagement.messages.error.purgePartial)
  })

  it('starts every purge dialog unconfirmed', async () => {
    await ready()
    await view.find(id('purge-all-button')).trigger('click')
    await flushPromises()
    await tickPurgeBox()
    await click(dialogButton('Cancel'))
    expect(modalShown(3)).toBe(false)
    await view.find(id('purge-all-button')).trigger('click')
    await flushPromises()
    const box = view.findAllComponents(NCheckbox).find((c) => c.attributes('data-id') === 'purge-all-confirm-checkbox')
    expect(box.props('checked')).toBe(false)
  })
})
