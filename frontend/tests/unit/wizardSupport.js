// Mounting of wizard steps for component tests: the translator, a fresh
// pinia, a router on memory history and the kit's message provider, with
// the bridge stand-in answering from fixtures.
import { defineComponent, h } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import { NMessageProvider } from 'naive-ui'
import { createTranslator } from '../../src/i18n/index.js'
import { createAppRouter } from '../../src/router.js'
import { installRuxMock } from '../../src/bridge/mock.js'

/** A promise with its resolve and reject at hand, for answers a test releases. */
export function deferred() {
  let resolve
  let reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

/** Mounts `component` with `props`; returns the wrapper, the mock, the pinia, the router and the translator. */
export async function mountWithApp(component, { props = {}, fixtures = {}, route = '/wizard/1', before } = {}) {
  const mock = installRuxMock(fixtures)
  const pinia = createPinia()
  setActivePinia(pinia)
  const router = createAppRouter(createMemoryHistory())
  await router.push(route)
  await router.isReady()
  before?.({ pinia, mock })
  const translator = createTranslator('en')
  const Host = defineComponent({
    setup: () => () => h(NMessageProvider, null, { default: () => h(component, props) }),
  })
  const wrapper = mount(Host, {
    global: { plugins: [translator, pinia, router] },
    attachTo: document.body,
  })
  await flushPromises()
  return { wrapper, mock, pinia, router, translator }
}

/** The element with a data-id inside the wrapper. */
export const byId = (wrapper, id) => wrapper.find(`[data-id="${id}"]`)

/** Whether a kit button (or its element) is disabled. */
export const isDisabled = (element) => element.attributes('disabled') !== undefined || element.classes().includes('n-button--disabled')

/** Toast texts on screen. */
export const toasts = () => [...document.querySelectorAll('.n-message__content')].map((el) => el.textContent)
