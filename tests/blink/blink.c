// The LED on pin 13 blinking once a second, as Arduino's Blink does, without Arduino's
// core: PB5 on the Uno's ATmega328P, PB7 on the Mega 2560's ATmega2560.
#include <avr/io.h>
#include <util/delay.h>

int main(void)
{
    DDRB |= 1 << LED_BIT;
    for (;;) {
        PORTB ^= 1 << LED_BIT;
        _delay_ms(1000);
    }
}
