// Store "wizard": the current step of the ten-step installation wizard.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export const useWizardStore = defineStore('wizard', () => {
  const currentStep = ref(1)
  const totalSteps = ref(10)

  function nextStep() {
    if (currentStep.value < totalSteps.value) currentStep.value++
  }
  function previousStep() {
    if (currentStep.value > 1) currentStep.value--
  }
  function goToStep(step) {
    if (Number.isInteger(step) && step >= 1 && step <= totalSteps.value) currentStep.value = step
  }
  function resetWizard() {
    currentStep.value = 1
  }

  return { currentStep, totalSteps, nextStep, previousStep, goToStep, resetWizard }
})
