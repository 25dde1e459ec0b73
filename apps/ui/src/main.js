import { createApp } from 'vue';
import { createPinia } from 'pinia';

import App from './App.vue';
import NoticeView from './views/NoticeView.vue';
import { forwardLogs } from './logForward.js';
import './style.css';

const params = new URLSearchParams(window.location.search);
const popup = params.get('view') === 'notice';
if (popup) document.documentElement.classList.add('popup-view');

const app = popup
  ? createApp(NoticeView, { title: params.get('title') ?? '', body: params.get('body') ?? '' })
  : createApp(App);
forwardLogs(window, app);
app.use(createPinia());
app.mount('#app');
