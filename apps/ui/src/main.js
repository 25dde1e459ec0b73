import { createApp } from 'vue';
import { createPinia } from 'pinia';

import App from './App.vue';
import Notice from './components/Notice.vue';
import { forwardLogs } from './logForward.js';
import { startMainView } from './startup.js';
import { useAppStore } from './stores/app.js';
import { useUpdateStore } from './stores/update.js';
import './style.css';

const params = new URLSearchParams(window.location.search);
const popup = params.get('view') === 'notice';
if (popup) document.documentElement.classList.add('popup-view');

const app = popup
  ? createApp(Notice, { title: params.get('title') ?? '', body: params.get('body') ?? '' })
  : createApp(App);
forwardLogs(window, app);
const pinia = createPinia();
app.use(pinia);
app.mount('#app');
if (!popup) startMainView({ app: useAppStore(pinia), update: useUpdateStore(pinia) });
