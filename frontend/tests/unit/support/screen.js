// Mounting one screen for a component test: the translator, a fresh pinia,
// the page's router on a memory history (its guard included) and the UI
// kit's message and dialog providers, with the bridge stand-in answering.
import { defineComponent, h } from 'vue'
import { afterEach, beforeEach, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import { NDialogProvider, NMessageProvider } from 'naive-ui'
import { createTranslator } from '../../../src/i18n/index.js'
import { createAppRouter } from '../../../src/router.js'
import { installRuxMock } from '../../../src/bridge/mock.js'

/**
 * Mounts `component` with `props` at the route `path` (query included).
 * `beforeMount(mock)` may change the stand-in first. Returns { wrapper,
 * screen, mock, router, pinia, translator }; `screen` is the screen
 * component's wrapper, `translator.locale` switches the language.
 */
export async function mountScreen(component, { fixtures = {}, path = '/', props = {}, locale = 'en', beforeMount } = {}) {
  const mock = installRuxMock(fixtures)
  beforeMount?.(mock)
  const pinia = createPinia()
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  await router.isReady()
  const Host = defineComponent({
    setup: () => () => h(NMessageProvider, null, () => h(NDialogProvider, null, () => h(component, props))),
  })
  const translator = createTranslator(locale)
  const wrapper = mount(Host, {
    global: { plugins: [translator, pinia, router] },
    attachTo: document.body,
  })
  await flushPromises()
  return { wrapper, screen: wrapper.findComponent(component), mock, router, pinia, translator }
}

/** The text of every toast on show, in order. */
export function toasts() {
  return [...document.querySelectorAll('.n-message')].map((node) => node.textContent.trim())
}

/** A fixture answer that waits until `release` (or `fail`) is called. */
export function gate(answer) {
  let resolve
  let reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return {
    fixture: () => promise,
    release: (value = answer) => resolve(value),
    fail: (error) => reject(error),
  }
}

/** The selector of an element by its data-id. */
export const id = (name) => `[data-id="${name}"]`

/**
 * Every test of a screen file runs on fake timers with a quiet console;
 * afterwards the screen `takeView()` hands over (and forgets) is unmounted
 * and the page emptied.
 */
export function useScreenTests(takeView) {
  beforeEach(() => {
    vi.useFakeTimers()
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    takeView()?.unmount()
    document.body.innerHTML = ''
    vi.useRealTimers()
    vi.restoreAllMocks()
  })
}

/** Lets `ms` of fake time pass and every answer that follows arrive. */
export async function pass(ms) {
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
}

/** Whether the mounted `view()` shows the element with the data-id, and its text. */
export function finders(view) {
  return {
    exists: (name) => view().find(id(name)).exists(),
    text: (name) => view().find(id(name)).text(),
  }
}
